// An offer's announcement as a peer sends it: written and read back whole, and each way a peer can
// break it refused with a reason before anything is shown or asked for.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "anuncio_oferta.hpp"

// Builds the one well-formed announcement that both tests start from: it is turned into bytes and
// read back, either whole or after a single break. Since each case differs from it in one respect,
// a refusal can be put down to that break. The = {} matters too, as the round trip compares whole
// structs, unused bytes included.
static Anuncio Valido()
{
    Anuncio a = {};
    // Runs 1, 2, 3 and so on, because an id of all zeros is one of the refused cases.
    for (int i = 0; i < LONG_ID_OFERTA; i++)
        a.id[i] = (guint8)(i + 1);
    memset(a.autor.b, 0x42, sizeof a.autor.b);
    a.momento = 1766000000000000;
    a.total = 2400000;
    a.archivos = 1;
    a.largo_manifiesto = 120;
    memset(a.hash, 0x55, sizeof a.hash);
    g_strlcpy(a.nick, "Ana", sizeof a.nick);
    g_strlcpy(a.nombre, "informe.pdf", sizeof a.nombre);
    return a;
}

// Escribir_Anuncio is given no size, so the area must hold the longest announcement. The string is
// built with the returned length because the bytes include zeros.
static std::string Bytes(const Anuncio &a)
{
    guint8 area[MAX_ANUNCIO];
    std::size_t n = Escribir_Anuncio(&a, area);
    return std::string((const char *)area, n);
}

TEST(Anuncio_Oferta, WrittenAndReadBackWhole)
{
    Anuncio a = Valido();
    // Valido leaves this field at zero, so a reader that skipped it could go unnoticed without a
    // nonzero byte here.
    a.destinatario.b[3] = 9;
    // Five letters but seven bytes in UTF-8, so a length counted in characters would cut the nick.
    g_strlcpy(a.nick, "Ñandú", sizeof a.nick);
    std::string b = Bytes(a);
    Anuncio leido;
    char motivo[TAM_MOTIVO_MANIFIESTO] = "";
    ASSERT_TRUE(Leer_Anuncio((const guint8 *)b.data(), b.size(), &leido, motivo, sizeof motivo)) << motivo;
    // leido starts uninitialised, so this also needs the reader to zero what follows each text in
    // its array.
    EXPECT_EQ(0, memcmp(&a, &leido, sizeof a));
}

TEST(Anuncio_Oferta, EachBrokenFieldIsRefusedWithAReason)
{
    struct Caso {
        const char *que;
        std::function<std::string()> bytes;
    };
    // Breaks the struct before it is written, so the writer must let bad values through for the
    // reader to refuse. cambio is captured by copy because the returned function outlives this
    // call.
    auto Con = [](std::function<void(Anuncio &)> cambio) {
        return [cambio] {
            Anuncio a = Valido();
            cambio(a);
            return Bytes(a);
        };
    };
    const Caso casos[] = {
        {"an id of zeros", Con([](Anuncio &a) { memset(a.id, 0, sizeof a.id); })},
        {"over 1 TB", Con([](Anuncio &a) { a.total = MAX_TAMANHO_OFERTA + 1; })},
        {"no file", Con([](Anuncio &a) { a.archivos = 0; })},
        {"too many files", Con([](Anuncio &a) { a.archivos = MAX_ENTRADAS_OFERTA + 1; })},
        {"an empty manifest", Con([](Anuncio &a) { a.largo_manifiesto = 0; })},
        {"a huge manifest", Con([](Anuncio &a) { a.largo_manifiesto = MAX_LARGO_MANIFIESTO + 1; })},
        {"a name with a slash", Con([](Anuncio &a) { g_strlcpy(a.nombre, "../../.bashrc", sizeof a.nombre); })},
        {"a name that is ..", Con([](Anuncio &a) { g_strlcpy(a.nombre, "..", sizeof a.nombre); })},
        {"a name with a control character", Con([](Anuncio &a) { g_strlcpy(a.nombre, "a\nb", sizeof a.nombre); })},
        {"a name with a format character", Con([](Anuncio &a) { g_strlcpy(a.nombre, "fdp.\u202eexe", sizeof a.nombre); })},
        {"an empty name", Con([](Anuncio &a) { a.nombre[0] = '\0'; })},
        {"a nick with a control character", Con([](Anuncio &a) { g_strlcpy(a.nick, "A\x1b[2Jna", sizeof a.nick); })},
        {"a nick that is not UTF-8", Con([](Anuncio &a) { g_strlcpy(a.nick, "A\xffna", sizeof a.nick); })},
        {"a byte short", [] { std::string b = Bytes(Valido()); return b.substr(0, b.size() - 1); }},
        {"a byte over", [] { return Bytes(Valido()) + "x"; }},
        {"shorter than the fixed part", [] { return Bytes(Valido()).substr(0, FIJO_ANUNCIO - 1); }},
        {"a nick length past the end", [] {
             std::string b = Bytes(Valido());
             // The last fixed byte is the nick's length; 200 runs past the 16 bytes that follow (3
             // of nick, 2 of length, 11 of name).
             b[FIJO_ANUNCIO - 1] = (char)200;
             return b;
         }},
        {"a name of 60,000 bytes, past the field it is read into", [] {
             std::string b = Bytes(Valido());
             // Skips the three bytes of "Ana" to reach the name's length, two bytes with the high
             // one first: 0xea60 is 60000.
             std::size_t donde = FIJO_ANUNCIO + 3;
             return b.substr(0, donde) + std::string("\xea\x60", 2) + std::string(60000, 'a');
         }},
        {"a name of 256 bytes", [] {
             std::string b = Bytes(Valido());
             std::size_t donde = FIJO_ANUNCIO + 3;
             // The explicit 2 keeps the zero byte in 0x0100, which is 256. The length matches the
             // bytes sent, so only the name's size is wrong.
             b = b.substr(0, donde) + std::string("\x01\x00", 2) + std::string(256, 'a');
             return b;
         }},
    };
    for (const Caso &c : casos) {
        std::string b = c.bytes();
        Anuncio a;
        // Starts empty, so any text found afterwards was put there by the reader.
        char motivo[TAM_MOTIVO_MANIFIESTO] = "";
        EXPECT_FALSE(Leer_Anuncio((const guint8 *)b.data(), b.size(), &a, motivo, sizeof motivo)) << c.que;
        EXPECT_NE(motivo[0], '\0') << c.que;
    }
}

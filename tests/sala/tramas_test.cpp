/*
 * Checks a framed wire protocol in both directions: cutting a byte stream into frames, and
 * encoding and decoding what the frames hold. A frame is a type byte, a four-byte big-endian
 * length and the contents. Trama and Carga_Linea build such bytes by hand, so the encoder is held
 * to a fixed layout and not just to its own decoder. For the stream tests, Flujo joins the frames
 * of Esperadas, Tramas_Alimentar cuts them out again, and Recoger stores each in a Recogidas for
 * comparison. A Lector_Tramas starts zeroed, carries a partial frame from one feed to the next,
 * and is released with Tramas_Liberar.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <cstring>
#include <string>
#include <vector>

#include "tramas.hpp"

typedef std::vector<std::uint8_t> Bytes;

// One frame as the callback saw it. The equality operator is what lets gtest compare whole vectors
// of frames, so a new field has to be added to it too.
struct Trama_Leida {
    std::uint8_t tipo;
    Bytes carga;
    bool operator==(const Trama_Leida &o) const { return tipo == o.tipo && carga == o.carga; }
};

// Passed to the reader as its opaque pointer. The default -1 equals no std::uint8_t value, so
// unless a test sets a type, Recoger accepts every frame.
struct Recogidas {
    std::vector<Trama_Leida> tramas;
    int rechazar_tipo = -1;  // the callback answers -1 for this type
};

// datos must point to a Recogidas. The contents are copied, so they stay valid after the reader
// reuses or frees its area. The frame is stored before the answer is chosen, so a refused frame
// still counts in tramas.
static int Recoger(void *datos, std::uint8_t tipo, const std::uint8_t *carga, std::size_t largo)
{
    Recogidas *r = (Recogidas *)datos;
    r->tramas.push_back({tipo, Bytes(carga, carga + largo)});
    return tipo == r->rechazar_tipo ? -1 : 0;
}

// Puts the five-byte header before the contents: 3000 bytes give the length 0, 0, 0x0b, 0xb8.
// There is no check against MAX_TRAMA, because some tests need frames that are too long.
static Bytes Trama(std::uint8_t tipo, const Bytes &carga)
{
    std::size_t n = carga.size();
    Bytes b = {tipo, (std::uint8_t)(n >> 24), (std::uint8_t)(n >> 16), (std::uint8_t)(n >> 8), (std::uint8_t)n};
    b.insert(b.end(), carga.begin(), carga.end());
    return b;
}

static Bytes Unir(const std::vector<Bytes> &partes)
{
    Bytes b;
    for (const Bytes &p : partes)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Makes a live line with a fixed author, a0, a1, a2 and so on. The memset leaves atrasada, base
// and recibida at 0, and tests set them afterwards if they need other values. g_strlcpy cuts and
// terminates strings that don't fit, so a nick without its final zero has to be made by hand.
static Linea_Trama Linea(std::uint64_t secuencia, const char *nick, const char *texto)
{
    Linea_Trama l;
    memset(&l, 0, sizeof l);
    for (int i = 0; i < LONG_AUTOR; i++)
        l.autor.b[i] = (std::uint8_t)(0xa0 + i);
    l.secuencia = secuencia;
    l.momento = 1700000000000000LL;
    g_strlcpy(l.nick, nick, sizeof l.nick);
    g_strlcpy(l.texto, texto, sizeof l.texto);
    return l;
}

// Contents of a LINEA written out field by field, independently of the encoder.
static Bytes Carga_Linea(std::uint64_t secuencia, std::uint8_t banderas, std::uint64_t base, const std::string &nick,
                         const std::string &texto, int largo_nick = -1)
{
    // The fixed part is 42 bytes: author 16, sequence 8, time 8, flags 1, base 8, nick length 1.
    // The text has no length of its own and runs to the end of the contents.
    Bytes b;
    for (int i = 0; i < LONG_AUTOR; i++)
        b.push_back((std::uint8_t)(0xa0 + i));
    auto u64 = [&](std::uint64_t v) {
        for (int i = 7; i >= 0; i--)
            b.push_back((std::uint8_t)(v >> (8 * i)));
    };
    // The time is fixed at -5 here, while Linea sets another one. A test that compares the two
    // byte for byte must first set momento to -5.
    u64(secuencia);
    u64((std::uint64_t)-5);  // momento -5: before the epoch
    b.push_back(banderas);
    u64(base);
    // A largo_nick of 0 or more is written in place of the real size, which makes contents whose
    // nick length is false.
    b.push_back((std::uint8_t)(largo_nick < 0 ? nick.size() : (std::size_t)largo_nick));
    b.insert(b.end(), nick.begin(), nick.end());
    b.insert(b.end(), texto.begin(), texto.end());
    return b;
}

// The stream: frames of every type, an unknown one, an empty one, a big one.
static std::vector<Trama_Leida> Esperadas()
{
    return {
        {TRAMA_LINEA, Carga_Linea(7, 0, 0, "ana", "hola")},
        {TRAMA_PRESENCIA, {1}},
        {200, {9, 8, 7}},  // a type this build does not know
        {TRAMA_RESUMEN, {0, 0}},
        {77, {}},
        {TRAMA_LINEA, Carga_Linea(8, 1, 3, "ana", std::string(3000, 'x'))},
        {TRAMA_PRESENCIA, {0}},
    };
}

// Built from Esperadas itself, so the bytes sent and the frames expected can't drift apart when a
// frame is added.
static Bytes Flujo()
{
    std::vector<Bytes> partes;
    for (const Trama_Leida &t : Esperadas())
        partes.push_back(Trama(t.tipo, t.carga));
    return Unir(partes);
}

TEST(TramasAlimentar, EveryFrameComesOutWholeWhereverTheBytesAreCut)
{
    // The seven frames take 3136 bytes, so the loop tries 3137 cuts. The first and last ones make
    // one of the two feeds empty, which must be accepted without effect.
    Bytes flujo = Flujo();
    // Two feeds cut at every byte, and one feed per byte.
    for (std::size_t corte = 0; corte <= flujo.size(); corte++) {
        Lector_Tramas l = {};
        Recogidas r;
        ASSERT_EQ(Tramas_Alimentar(&l, flujo.data(), corte, Recoger, &r), 0) << corte;
        ASSERT_EQ(Tramas_Alimentar(&l, flujo.data() + corte, flujo.size() - corte, Recoger, &r), 0) << corte;
        ASSERT_EQ(r.tramas, Esperadas()) << "cortado en " << corte;
        // The stream ends exactly at the end of a frame, so nothing may be left waiting.
        EXPECT_EQ(l.usado, 0u);
        Tramas_Liberar(&l);
    }
    Lector_Tramas l = {};
    Recogidas r;
    for (std::uint8_t b : flujo)
        ASSERT_EQ(Tramas_Alimentar(&l, &b, 1, Recoger, &r), 0);
    EXPECT_EQ(r.tramas, Esperadas());
    Tramas_Liberar(&l);
    // Releasing also clears the pointer, so the reader no longer refers to freed memory.
    EXPECT_EQ(l.area, nullptr);
}

// Bounds the memory one connection can hold. Room for the contents may be taken only once the
// header has told their length, and must shrink again after delivery.
TEST(TramasAlimentar, HoldsNoMoreThanTheFrameUnderWay)
{
    Lector_Tramas l = {};
    Recogidas r;
    Bytes grande = Trama(TRAMA_LINEA, Bytes(MAX_TRAMA, 'g'));
    // hasta is a running total, not the size of a feed: the four steps give 3, 2, 995 and finally
    // all the remaining bytes.
    struct Paso {
        std::size_t hasta;  // bytes of the big frame given so far
        std::size_t max_capacidad;
    } pasos[] = {
        {3, CABECERA_TRAMA},                 // half a header: no room for the contents yet
        {CABECERA_TRAMA, CABECERA_TRAMA + MAX_TRAMA},
        {1000, CABECERA_TRAMA + MAX_TRAMA},
        {grande.size(), 4096},               // done: the big room is not kept
    };
    std::size_t dado = 0;
    for (const Paso &p : pasos) {
        ASSERT_EQ(Tramas_Alimentar(&l, grande.data() + dado, p.hasta - dado, Recoger, &r), 0);
        dado = p.hasta;
        EXPECT_LE(l.capacidad, p.max_capacidad) << p.hasta;
    }
    ASSERT_EQ(r.tramas.size(), 1u);
    EXPECT_EQ(r.tramas[0].carga.size(), MAX_TRAMA);
    // A small frame cut in two keeps only its own bytes.
    Bytes pequenha = Trama(TRAMA_PRESENCIA, {1});
    // Four of the six bytes, so the header itself is still one byte short.
    ASSERT_EQ(Tramas_Alimentar(&l, pequenha.data(), 4, Recoger, &r), 0);
    EXPECT_LE(l.capacidad, pequenha.size());
    Tramas_Liberar(&l);
}

// A length above MAX_TRAMA or a -1 from the callback must end in -1, however the bytes were split.
// MAX_TRAMA itself is still accepted.
TEST(TramasAlimentar, TooLongOrRefusedBreaksTheLink)
{
    Bytes justa = Trama(TRAMA_LINEA, Bytes(MAX_TRAMA, 'a'));
    // The length bytes 0, 1, 0, 1 read as 65537, one more than the 65536 allowed.
    Bytes larga = {TRAMA_LINEA, 0, 1, 0, 1};  // MAX_TRAMA + 1
    Bytes enorme = {5, 0xff, 0xff, 0xff, 0xff};
    // leidas counts callback calls, the refused one included. In the last case the first frame has
    // 7 bytes and is cut at 3; the second feed completes it and is refused, so the frame after it
    // must not be delivered and the count stays at 1.
    struct Caso {
        const char *nombre;
        Bytes flujo;
        std::size_t corte;  // the first feed's bytes; the rest in a second
        int rechazar_tipo;
        int esperado;
        std::size_t leidas;
    } casos[] = {
        {"MAX_TRAMA exactly", justa, 2, -1, 0, 1},
        {"one byte over, header alone", larga, larga.size(), -1, -1, 0},
        {"one byte over, contents and all in one feed", Trama(TRAMA_LINEA, Bytes(MAX_TRAMA + 1, 'a')),
         CABECERA_TRAMA + MAX_TRAMA + 1, -1, -1, 0},
        {"one byte over, header cut", larga, 3, -1, -1, 0},
        {"4 GiB after a good frame", Unir({Trama(TRAMA_PRESENCIA, {0}), enorme}), 8, -1, -1, 1},
        {"the callback refuses the first", Unir({Trama(TRAMA_PRESENCIA, {0}), Trama(TRAMA_PRESENCIA, {1})}), 14,
         TRAMA_PRESENCIA, -1, 1},
        {"the callback refuses a frame read whole from pieces",
         Unir({Trama(TRAMA_RESUMEN, {0, 0}), Trama(TRAMA_PRESENCIA, {1})}), 3, TRAMA_RESUMEN, -1, 1},
    };
    for (const Caso &c : casos) {
        Lector_Tramas l = {};
        Recogidas r;
        r.rechazar_tipo = c.rechazar_tipo;
        // A refusal in the first feed is already the final result, and the reader isn't fed again
        // after it. The table doesn't say which of the two feeds must refuse.
        int primero = Tramas_Alimentar(&l, c.flujo.data(), c.corte, Recoger, &r);
        int segundo = primero < 0 ? primero
                                  : Tramas_Alimentar(&l, c.flujo.data() + c.corte, c.flujo.size() - c.corte, Recoger, &r);
        EXPECT_EQ(segundo, c.esperado) << c.nombre;
        EXPECT_EQ(r.tramas.size(), c.leidas) << c.nombre;
        Tramas_Liberar(&l);
    }
}

TEST(TramaLinea, WireLayoutIsFixedBigEndian)
{
    // atrasada becomes bit 0 of the flags byte. Both comparisons cover the whole frame, header
    // included, so a wrong length would show as well.
    Linea_Trama l = Linea(7, "ana", "hola");
    l.momento = -5;
    l.atrasada = 1;
    l.base = 2;
    std::uint8_t area[200];
    std::size_t n = Trama_Linea(&l, area, sizeof area);
    EXPECT_EQ(Bytes(area, area + n), Trama(TRAMA_LINEA, Carga_Linea(7, 1, 2, "ana", "hola")));
    // A live line's base goes out as 0, whatever the record holds.
    l.atrasada = 0;
    n = Trama_Linea(&l, area, sizeof area);
    EXPECT_EQ(Bytes(area, area + n), Trama(TRAMA_LINEA, Carga_Linea(7, 0, 0, "ana", "hola")));
}

// Takes lines through the encoder and back at the extremes of each field: shortest and longest
// strings, highest sequence, both ends of the signed time, and multi-byte characters.
TEST(TramaLinea, RoundTripsAtTheBounds)
{
    std::string nick_max(MAX_NICK_TRAMA, 'n'), texto_max(MAX_TEXTO_TRAMA, 't');
    struct Caso {
        std::uint64_t secuencia, base;
        std::int64_t momento;
        int atrasada;
        std::string nick, texto;
    } casos[] = {
        {1, 0, 0, 0, "a", ""},
        {MAX_SECUENCIA, MAX_SECUENCIA, INT64_MIN, 1, nick_max, texto_max},
        {42, 1, INT64_MAX, 1, "Ñandú", "línea\ncon\tcontroles y € ✓"},
    };
    for (const Caso &c : casos) {
        Linea_Trama l = Linea(c.secuencia, c.nick.c_str(), c.texto.c_str());
        l.base = c.base;
        l.momento = c.momento;
        l.atrasada = c.atrasada;
        std::vector<std::uint8_t> area(CABECERA_TRAMA + MAX_TRAMA);
        std::size_t n = Trama_Linea(&l, area.data(), area.size());
        // Must stop the test on failure: with n at 0, the subtraction below would wrap to a huge
        // length.
        ASSERT_GT(n, CABECERA_TRAMA) << c.nick;
        Linea_Trama leida;
        // The filler makes a field the decoder forgets, or a string it leaves unterminated, show
        // up as a mismatch.
        memset(&leida, 0x55, sizeof leida);
        ASSERT_EQ(Leer_Linea(area.data() + CABECERA_TRAMA, n - CABECERA_TRAMA, &leida), 1) << c.nick;
        EXPECT_EQ(memcmp(leida.autor.b, l.autor.b, LONG_AUTOR), 0);
        EXPECT_EQ(leida.secuencia, c.secuencia);
        EXPECT_EQ(leida.momento, c.momento);
        EXPECT_EQ(leida.atrasada, c.atrasada);
        EXPECT_EQ(leida.base, c.base);
        EXPECT_EQ(std::string(leida.nick), c.nick);
        EXPECT_EQ(std::string(leida.texto), c.texto);
        // One byte short of room: nothing written.
        EXPECT_EQ(Trama_Linea(&l, area.data(), n - 1), 0u);
    }
}

// Each case departs from a valid line in one respect, next to accepted ones that mark the limit.
// Control bytes are allowed in the text but not in the nick, and a zero byte is refused in both.
TEST(LeerLinea, RefusesWhatBreaksTheFormatOrABound)
{
    std::string nick_max(MAX_NICK_TRAMA, 'n'), texto_max(MAX_TEXTO_TRAMA, 't');
    Bytes buena = Carga_Linea(5, 1, 5, "ana", "hola");
    // Some values sit right at an edge. The cut at 41 is one byte short of the 42-byte fixed part.
    // A nick length of 4 over 3 bytes reaches one past the end. Flags 0xfe leave bit 0 clear, so
    // that line is live and its base must be 0. Strings with a zero byte are given an explicit
    // size, or they would end there.
    struct Caso {
        const char *nombre;
        Bytes carga;
        int esperado;
    } casos[] = {
        {"good", buena, 1},
        {"longest nick and text", Carga_Linea(5, 0, 0, nick_max, texto_max), 1},
        {"control bytes in the text", Carga_Linea(5, 0, 0, "ana", "a\nb\x01"), 1},
        {"unknown flag bits are ignored", Carga_Linea(5, 0xfe, 0, "ana", "x"), 1},
        {"base equal to the number", Carga_Linea(5, 1, 5, "ana", "x"), 1},
        {"cut in the fixed part", Bytes(buena.begin(), buena.begin() + 41), 0},
        {"empty", {}, 0},
        {"nick length past the end", Carga_Linea(5, 0, 0, "ana", "", 4), 0},
        {"empty nick", Carga_Linea(5, 0, 0, "", "hola"), 0},
        {"nick of 100 bytes", Carga_Linea(5, 0, 0, nick_max + "n", "hola"), 0},
        {"text of 4097 bytes", Carga_Linea(5, 0, 0, "ana", texto_max + "t"), 0},
        {"nick not UTF-8", Carga_Linea(5, 0, 0, "caf\xe9", "hola"), 0},
        {"text not UTF-8", Carga_Linea(5, 0, 0, "ana", "caf\xe9"), 0},
        {"text with a cut character", Carga_Linea(5, 0, 0, "ana", "\xe2\x82"), 0},
        {"newline in the nick", Carga_Linea(5, 0, 0, "a\nb", "hola"), 0},
        {"0x1f in the nick", Carga_Linea(5, 0, 0, "a\x1f", "hola"), 0},
        {"zero byte in the nick", Carga_Linea(5, 0, 0, std::string("a\0b", 3), "hola"), 0},
        {"zero byte in the text", Carga_Linea(5, 0, 0, "ana", std::string("ho\0la", 5)), 0},
        {"sequence number 0", Carga_Linea(0, 0, 0, "ana", "hola"), 0},
        {"sequence number past the highest", Carga_Linea(MAX_SECUENCIA + 1, 0, 0, "ana", "hola"), 0},
        {"2^64-1, where the next would wrap", Carga_Linea(UINT64_MAX, 1, UINT64_MAX, "ana", "hola"), 0},
        {"catch-up base above the number", Carga_Linea(5, 1, 6, "ana", "hola"), 0},
        {"live line with a base", Carga_Linea(5, 0, 1, "ana", "hola"), 0},
    };
    for (const Caso &c : casos) {
        Linea_Trama l;
        EXPECT_EQ(Leer_Linea(c.carga.data(), c.carga.size(), &l), c.esperado) << c.nombre;
    }
}

// A served line carries its age at the sender, so that the receiver dates it on its own clock.
TEST(TramaServida, CarriesTheAgeAndTheLineAndRefusesAMalformedOne)
{
    // The age is the time passed in minus recibida, 1002500 - 1000000 = 2500, and goes in eight
    // bytes ahead of the line. momento isn't part of that sum and travels unchanged inside the
    // line.
    Linea_Trama l = Linea(9, "ana", "hola");
    l.atrasada = 1;
    l.base = 3;
    l.recibida = 1000000;
    l.momento = -5;
    std::uint8_t area[300];
    std::size_t n = Trama_Servida(&l, 1000000 + 2500, area, sizeof area);
    Bytes linea = Carga_Linea(9, 1, 3, "ana", "hola");
    Bytes esperada = {0, 0, 0, 0, 0, 0, 0x09, 0xc4};  // 2500 µs
    esperada.insert(esperada.end(), linea.begin(), linea.end());
    ASSERT_EQ(Bytes(area, area + n), Trama(TRAMA_SERVIDA, esperada));
    Linea_Trama leida;
    // The receiver subtracts the age from its own clock, 7000000 - 2500, so the two clocks never
    // need to agree.
    ASSERT_EQ(Leer_Servida(area + CABECERA_TRAMA, n - CABECERA_TRAMA, 7000000, &leida), 1);
    EXPECT_EQ(leida.recibida, 7000000 - 2500);
    EXPECT_EQ(leida.secuencia, 9u);
    EXPECT_EQ(leida.base, 3u);
    EXPECT_STREQ(leida.texto, "hola");
    // An age past a day counts as a day; a cut age or a bad line inside is refused.
    Bytes vieja = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    vieja.insert(vieja.end(), linea.begin(), linea.end());
    ASSERT_EQ(Leer_Servida(vieja.data(), vieja.size(), 0, &leida), 1);
    // With the clock at 0 the result is minus one day in microseconds; a negative recibida is a
    // valid outcome.
    EXPECT_EQ(leida.recibida, -24LL * 3600 * 1000000);
    EXPECT_EQ(Leer_Servida(esperada.data(), 7, 0, &leida), 0);
    Bytes mala = esperada;
    // Skips the 8 age bytes and the author, then 7 more to reach the lowest byte of the big-endian
    // sequence number.
    mala[8 + LONG_AUTOR + 7] = 0;  // sequence number 9 becomes 0
    EXPECT_EQ(Leer_Servida(mala.data(), mala.size(), 0, &leida), 0);
    // Room for the line but not for the age: nothing written.
    EXPECT_EQ(Trama_Servida(&l, 0, area, n - 1), 0u);
}

// The encoder applies the decoder's rules and returns 0, so a bad record is stopped before it
// reaches the link. The lambdas build records that Linea can't produce by itself, such as a nick
// array with no final zero.
TEST(TramaLinea, RefusesToWriteWhatTheOtherEndWouldRefuse)
{
    struct Caso {
        const char *nombre;
        Linea_Trama l;
    } casos[] = {
        {"empty nick", Linea(1, "", "x")},
        {"control byte in the nick", Linea(1, "a\tb", "x")},
        {"text not UTF-8", Linea(1, "ana", "\xff")},
        {"sequence number 0", Linea(0, "ana", "x")},
        {"catch-up base above the number", [] {
             Linea_Trama l = Linea(3, "ana", "x");
             l.atrasada = 1;
             l.base = 4;
             return l;
         }()},
        {"nick not terminated", [] {
             Linea_Trama l = Linea(3, "ana", "x");
             memset(l.nick, 'n', sizeof l.nick);
             return l;
         }()},
    };
    for (const Caso &c : casos) {
        std::uint8_t area[CABECERA_TRAMA + MAX_TRAMA];
        EXPECT_EQ(Trama_Linea(&c.l, area, sizeof area), 0u) << c.nombre;
    }
}

TEST(Resumen, RoundTripsAndRefusesAWrongCountOrLength)
{
    std::vector<Entrada_Resumen> entradas(MAX_AUTORES);
    for (int i = 0; i < MAX_AUTORES; i++) {
        memset(entradas[i].autor.b, i % 251, LONG_AUTOR);
        entradas[i].autor.b[0] = (std::uint8_t)(i >> 8);
        // Entry 7 works out to exactly UINT64_MAX, since the product is added and taken away
        // again. That fills all eight bytes of the field.
        entradas[i].completo = (std::uint64_t)i * 0x0101010101ULL + (i == 7 ? UINT64_MAX - 7 * 0x0101010101ULL : 0);
    }
    std::vector<std::uint8_t> area(CABECERA_TRAMA + MAX_TRAMA);
    for (int n : {0, 1, MAX_AUTORES}) {
        std::size_t largo = Trama_Resumen(entradas.data(), n, area.data(), area.size());
        // Five header bytes, a two-byte count, then 24 per entry: 16 of id and 8 of completo. An
        // empty summary is therefore a valid frame of 7 bytes.
        ASSERT_EQ(largo, CABECERA_TRAMA + 2 + (std::size_t)n * 24);
        EXPECT_EQ(area[0], TRAMA_RESUMEN);
        std::vector<Entrada_Resumen> leidas(MAX_AUTORES);
        ASSERT_EQ(Leer_Resumen(area.data() + CABECERA_TRAMA, largo - CABECERA_TRAMA, leidas.data(), MAX_AUTORES), n);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(memcmp(leidas[i].autor.b, entradas[i].autor.b, LONG_AUTOR), 0) << i;
            EXPECT_EQ(leidas[i].completo, entradas[i].completo) << i;
        }
        if (n > 0) {
            EXPECT_EQ(Leer_Resumen(area.data() + CABECERA_TRAMA, largo - CABECERA_TRAMA, leidas.data(), n - 1), -1)
                << "more entries than max";
        }
    }
    // Two entries need 2 + 48 bytes after the header, and the room given is one less.
    EXPECT_EQ(Trama_Resumen(entradas.data(), 2, area.data(), CABECERA_TRAMA + 2 + 47), 0u) << "no room";
    EXPECT_EQ(Trama_Resumen(entradas.data(), -1, area.data(), area.size()), 0u);

    Bytes dos = {0, 2};
    dos.resize(2 + 48, 0x11);
    // The length must match the count exactly, so a spare byte at the end is refused just like a
    // missing one. Refusal is -1 because 0 is a valid count.
    struct Caso {
        const char *nombre;
        Bytes carga;
        int esperado;
    } casos[] = {
        {"two entries", dos, 2},
        {"one byte short", Bytes(dos.begin(), dos.end() - 1), -1},
        {"one byte over", Unir({dos, {0}}), -1},
        {"count alone cut", {0}, -1},
        {"empty", {}, -1},
        {"count past the contents", {0xff, 0xff}, -1},
    };
    for (const Caso &c : casos) {
        Entrada_Resumen e[4];
        EXPECT_EQ(Leer_Resumen(c.carga.data(), c.carga.size(), e, 4), c.esperado) << c.nombre;
    }
}

// 0 and 1 are both real answers, so the decoder reports a bad length or value as -1.
TEST(Presencia, OneByteZeroOrOne)
{
    std::uint8_t area[8];
    for (int fuera : {0, 1}) {
        ASSERT_EQ(Trama_Presencia(fuera, area, sizeof area), CABECERA_TRAMA + 1);
        EXPECT_EQ(area[0], TRAMA_PRESENCIA);
        EXPECT_EQ(Leer_Presencia(area + CABECERA_TRAMA, 1), fuera);
    }
    EXPECT_EQ(Trama_Presencia(1, area, CABECERA_TRAMA), 0u);
    struct Caso {
        Bytes carga;
        int esperado;
    } casos[] = {{{}, -1}, {{2}, -1}, {{0, 0}, -1}, {{0xff}, -1}};
    for (const Caso &c : casos)
        EXPECT_EQ(Leer_Presencia(c.carga.data(), c.carga.size()), c.esperado) << c.carga.size();
}

// The list has no count field: the reader gets the number from the length, after the sender's
// 16-byte id, at 22 bytes per member: 4 of address, 2 of port and 16 of id. Here (60 - 16) / 22 =
// 2.
TEST(Miembros, RoundTripAndBrokenLengths)
{
    Id_Autor propio;
    for (int i = 0; i < LONG_AUTOR; i++)
        propio.b[i] = (std::uint8_t)(0xa0 + i);
    Miembro_Trama m[2] = {{0x0a4d0102u, 64000, {}}, {0xc0a80001u, 1, {}}};
    // Marking the first byte of one id and the last of the other shows an id that is shifted or
    // cut short.
    m[0].autor.b[0] = 1;
    m[1].autor.b[15] = 2;
    std::vector<std::uint8_t> area(CABECERA_TRAMA + LONG_AUTOR + 2 * 22);
    ASSERT_EQ(Trama_Miembros(&propio, m, 2, area.data(), area.size()), area.size());
    EXPECT_EQ(area[0], TRAMA_MIEMBROS);
    // The address goes in network order: 10.77.1.2 reads as such on the wire.
    EXPECT_EQ(Bytes(area.begin() + CABECERA_TRAMA + LONG_AUTOR, area.begin() + CABECERA_TRAMA + LONG_AUTOR + 6),
              (Bytes{10, 77, 1, 2, 0xfa, 0x00}));
    Id_Autor leido;
    Miembro_Trama l[2];
    const std::uint8_t *carga = area.data() + CABECERA_TRAMA;
    std::size_t largo = area.size() - CABECERA_TRAMA;
    ASSERT_EQ(Leer_Miembros(carga, largo, &leido, l, 2), 2);
    EXPECT_EQ(memcmp(leido.b, propio.b, LONG_AUTOR), 0);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(l[i].ip, m[i].ip);
        EXPECT_EQ(l[i].puerto, m[i].puerto);
        EXPECT_EQ(memcmp(l[i].autor.b, m[i].autor.b, LONG_AUTOR), 0);
    }
    EXPECT_EQ(Leer_Miembros(carga, LONG_AUTOR, &leido, l, 2), 0) << "no members is a valid list";
    // A remainder that isn't a multiple of 22, such as 43, is refused as a whole, and so is a list
    // larger than the caller's array; neither gives a partial result.
    struct Caso {
        const char *nombre;
        std::size_t largo;
        int max;
    } rotos[] = {
        {"id cut", LONG_AUTOR - 1, 2}, {"entry cut", largo - 1, 2}, {"more entries than room", largo, 1}};
    for (const Caso &c : rotos)
        EXPECT_EQ(Leer_Miembros(carga, c.largo, &leido, l, c.max), -1) << c.nombre;
    EXPECT_EQ(Trama_Miembros(&propio, m, 2, area.data(), area.size() - 1), 0u) << "does not fit";
    // m has just two entries, so this count has to be turned down before the entries are read.
    EXPECT_EQ(Trama_Miembros(&propio, m, MAX_MIEMBROS_TRAMA + 1, area.data(), area.size()), 0u);
}

/*
 * Checks the text helpers for substring search, bounded copying, conversion to displayable UTF-8,
 * name cleaning and size formatting. Nearly all the tests walk a local table of cases. Two
 * ownership styles appear: Texto_Visible and Nombre_Visible return a string the test releases with
 * g_free, while the copying, nick and size helpers write into an area the test supplies. The nick
 * test goes through Set_Nombre and Get_Nombre, so it leaves its last nick set.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "entorno.hpp"
#include "util.hpp"

// After a failed partial match the search must resume one byte further on, not past what it had
// matched: in "aana" the match begun at index 0 fails at index 1, which is where "ana" starts. An
// empty nick matches nothing, unlike with strstr.
TEST(Contiene, PlainSubstringCaseSensitiveNoEmptyMatches)
{
    struct Caso {
        const char *texto, *nombre;
        int esperado;
    } casos[] = {
        {"hola ana", "ana", 1},
        {"anana", "ana", 1},
        {"aana", "ana", 1},       // starts inside a broken partial match
        {"aab", "ab", 1},
        {"ppepe", "pepe", 1},
        {"pepet", "pepe", 1},     // no word boundaries
        {"Hola Pepe", "pepe", 0},  // case counts
        {"cualquier texto", "", 0},
        {"", "pepe", 0},
        {"", "", 0},
        {"pep", "pepe", 0},       // text shorter than the nick
    };
    for (const Caso &c : casos)
        EXPECT_EQ(contiene(c.texto, c.nombre), c.esperado) << c.texto << " / " << c.nombre;
}

TEST(CopiarTexto, CutsAtACharacterBoundaryAndSaysSo)
{
    struct Caso {
        std::string origen;
        // Size of the destination with its terminating zero included: "hola" needs 5, and with 4
        // only "hol" fits.
        size_t tam;
        std::string esperado;
        // 1 when the whole text was copied, 0 when it was cut.
        int entero;
    } casos[] = {
        {"hola", 5, "hola", 1},
        {"hola", 4, "hol", 0},
        {"ññ", 5, "ññ", 1},
        {"ññ", 4, "ñ", 0},            // second ñ would be split
        {"a€", 4, "a", 0},            // three-byte character dropped whole
        {"\xe9\xe9\xe9\xe9", 3, "\xe9\xe9", 0},  // not UTF-8: a plain byte cut
        {"", 1, "", 1},
    };
    for (const Caso &c : casos) {
        char destino[16];
        // With no zero left in the area beforehand, the comparison below depends on the terminator
        // Copiar_Texto writes.
        memset(destino, 'X', sizeof destino);
        EXPECT_EQ(Copiar_Texto(destino, c.tam, c.origen.c_str()), c.entero) << c.origen;
        EXPECT_EQ(std::string(destino), c.esperado) << c.origen;
    }
}

// A lone 0xE9 is invalid UTF-8, so the text is read as Windows-1252 and gives é. Byte 0x81 has no
// character there and becomes U+FFFD, the bytes ef bf bd.
TEST(TextoVisible, Utf8StaysWindows1252IsConvertedUndefinedBecomesReplacement)
{
    struct Caso {
        const char *entrada, *esperado;
    } casos[] = {
        {"café", "café"},
        {"caf\xe9", "café"},
        {"\x80 y \x93hola\x94", "€ y “hola”"},
        {"a\x81z", "a\xef\xbf\xbdz"},
        {"", ""},
    };
    for (const Caso &c : casos) {
        char *visible = Texto_Visible(c.entrada);
        EXPECT_STREQ(visible, c.esperado);
        EXPECT_TRUE(g_utf8_validate(visible, -1, NULL));
        // The result is freed even when the input needed no conversion.
        g_free(visible);
    }
}

TEST(Nombre, NickInUseIsCutTo99BytesOnACharacterBoundary)
{
    std::string largo(150, 'n');
    char area[TAM_NOMBRE_USUARIO];
    Set_Nombre(largo.c_str());
    Get_Nombre(area);
    EXPECT_EQ(std::string(area), std::string(99, 'n'));

    // Sixty ñ take 120 bytes. A cut at 99 would split the fiftieth, so 49 characters, 98 bytes,
    // remain.
    std::string enhes;
    for (int i = 0; i < 60; i++)
        enhes += "ñ";
    Set_Nombre(enhes.c_str());
    Get_Nombre(area);
    EXPECT_EQ(strlen(area), 98u);
    EXPECT_TRUE(g_utf8_validate(area, -1, NULL));
}

// Names from the network: nothing in them may reverse, hide or break the line they are shown in.
TEST(NombreVisible, ControlFormatAndSeparatorCharactersBecomeReplacementTheRestStays)
{
    struct Caso {
        const char *que, *entrada, *esperado;
    } casos[] = {
        {"plain", "ana", "ana"},
        {"accents, combining mark, emoji", "Ñandú e\u0301 🙂", "Ñandú e\u0301 🙂"},
        {"right-to-left override", "ana\u202Egepj.exe", "ana\uFFFDgepj.exe"},
        {"left-to-right embedding and pop", "\u202Aana\u202C", "\uFFFDana\uFFFD"},
        {"right-to-left isolate, mark", "\u2067ana\u200F", "\uFFFDana\uFFFD"},
        {"zero-width space and joiner", "a\u200Bn\u200Da", "a\uFFFDn\uFFFDa"},
        // Shown as its parts: a joiner is invisible and could make two names look the same.
        {"emoji joined by a zero-width joiner", "👩\u200D💻", "👩\uFFFD💻"},
        {"line separator", "ana\u2028(en la red)", "ana\uFFFD(en la red)"},
        {"paragraph separator", "ana\u2029pepe", "ana\uFFFDpepe"},
        {"controls: C0, DEL, C1", "a\x01\t\x7f\u0085b", "a\uFFFD\uFFFD\uFFFD\uFFFDb"},
        {"Windows-1252, its soft hyphen a format character", "caf\xe9\xad", "café\uFFFD"},
        {"empty", "", ""},
    };
    for (const Caso &c : casos) {
        // Conversion must precede filtering: byte 0xAD is a soft hyphen only once read as
        // Windows-1252. Each rejected character gives one replacement, however many bytes it had.
        char *visible = Nombre_Visible(c.entrada);
        EXPECT_STREQ(visible, c.esperado) << c.que;
        g_free(visible);
    }
}

TEST(TextoTamanho, BytesBelowOneKbElseOneDecimalWithACommaIn1024Steps)
{
    const unsigned long long KB = 1024, MB = KB * KB, GB = MB * KB, TB = GB * KB;
    struct Caso {
        // Unsigned 64-bit, up to ~0ULL: that value is one byte short of 16 EB and must round up
        // without overflowing.
        unsigned long long bytes;
        const char *esperado;
    } casos[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {KB, "1,0 KB"},
        {KB + 51, "1,0 KB"},   // 1.0498: rounds down
        {KB + 52, "1,1 KB"},   // 1.0508: rounds up
        {1536, "1,5 KB"},
        {23 * MB / 10, "2,3 MB"},
        {MB - 1, "1,0 MB"},    // 1023.999 KB rounds to 1024: the next unit
        {MB - 52, "1023,9 KB"},
        {3 * GB / 2, "1,5 GB"},
        {TB, "1,0 TB"},
        {1000000000000ULL, "931,3 GB"},
        {~0ULL, "16,0 EB"},
    };
    for (const Caso &c : casos) {
        char area[TAM_TEXTO_TAMANHO];
        EXPECT_STREQ(Texto_Tamanho(c.bytes, area, sizeof area), c.esperado) << c.bytes;
    }
    // A small area gets a cut, terminated text.
    char corta[4];
    // Three characters and the terminator fill the four bytes, so the unit is lost.
    EXPECT_STREQ(Texto_Tamanho(23 * MB / 10, corta, sizeof corta), "2,3");
}

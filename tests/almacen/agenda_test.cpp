// Contact book: capacity, removal order, duplicates, reads out of range and texts cut to fit.
#include "agenda.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Book holding `nombres`, each at address "10.0.0.<index>".
Agenda Agenda_Con(const std::vector<std::string> &nombres)
{
    Agenda agenda;
    Crear_Agenda(&agenda);
    for (size_t i = 0; i < nombres.size(); i++)
        EXPECT_EQ(1, Anhadir_Contacto(&agenda, nombres[i].c_str(), ("10.0.0." + std::to_string(i)).c_str()));
    return agenda;
}

// Reads from index 0 until Get_Contacto returns 0, not up to num_contactos, so a test that
// compares this list checks the reader's upper limit too.
std::vector<std::string> Nombres(Agenda *agenda)
{
    std::vector<std::string> nombres;
    char nombre[TAM_CAMPO_CONTACTO];
    char ip[TAM_CAMPO_CONTACTO];
    for (int i = 0; Get_Contacto(agenda, i, nombre, ip); i++)
        nombres.push_back(nombre);
    return nombres;
}

TEST(Agenda, LlenaRechazaElTrigesimoPrimeroSinCambiarNada)
{
    std::vector<std::string> treinta;
    for (int i = 0; i < MAX_CONTACTOS; i++)
        treinta.push_back("c" + std::to_string(i));
    Agenda agenda = Agenda_Con(treinta);
    Agenda antes;
    // Copied as raw bytes because a plain assignment need not copy padding, and the memcmp below
    // compares padding and unused slots as well.
    memcpy(&antes, &agenda, sizeof agenda);

    EXPECT_EQ(0, Anhadir_Contacto(&agenda, "otro", "10.9.9.9"));
    EXPECT_EQ(0, memcmp(&antes, &agenda, sizeof agenda));
    EXPECT_EQ(MAX_CONTACTOS, agenda.num_contactos);

    // A slot freed by a removal can be used again.
    EXPECT_EQ(1, Eliminar_Contacto_indice(&agenda, 0));
    EXPECT_EQ(1, Anhadir_Contacto(&agenda, "otro", "10.9.9.9"));
    // The new contact must come last, not in the slot 0 that was freed: a removal closes the gap
    // and an addition appends.
    EXPECT_EQ("otro", Nombres(&agenda).back());
}

TEST(Agenda, VaciaNoTieneNadaQueQuitarNiLeer)
{
    Agenda agenda = Agenda_Con({});
    EXPECT_EQ(0, Eliminar_Contacto_indice(&agenda, 0));
    // Empty texts are the hard case here: they would match a zeroed slot if a search went beyond
    // num_contactos.
    EXPECT_EQ(0, Eliminar_Contacto(&agenda, "", ""));
    EXPECT_EQ(-1, Busca_Contacto_ip(&agenda, ""));
    EXPECT_EQ(-1, Busca_Contacto_nombre(&agenda, ""));
    EXPECT_EQ(0, agenda.num_contactos);
}

TEST(Agenda, DuplicadosEn2y5SeBuscanYQuitanPorElUltimo)
{
    Agenda agenda = Agenda_Con({"a", "b", "Ana", "c", "d", "Ana", "e", "f"});
    // Same nick and address at 2 and 5; Agenda_Con numbered the addresses, so rewrite them.
    g_strlcpy(agenda.contactos[2].ip, "192.168.1.20", TAM_CAMPO_CONTACTO);
    g_strlcpy(agenda.contactos[5].ip, "192.168.1.20", TAM_CAMPO_CONTACTO);

    // Positions 2 and 5 both match and the higher one is the answer, for the address and for the
    // nick.
    EXPECT_EQ(5, Busca_Contacto_ip(&agenda, "192.168.1.20"));
    EXPECT_EQ(5, Busca_Contacto_nombre(&agenda, "Ana"));

    // Both texts must match: the nick alone or the address alone removes nothing.
    EXPECT_EQ(0, Eliminar_Contacto(&agenda, "Ana", "10.0.0.0"));
    EXPECT_EQ(0, Eliminar_Contacto(&agenda, "a", "192.168.1.20"));
    EXPECT_EQ(8, agenda.num_contactos);

    EXPECT_EQ(1, Eliminar_Contacto(&agenda, "Ana", "192.168.1.20"));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "Ana", "c", "d", "e", "f"}), Nombres(&agenda));
    EXPECT_STREQ("10.0.0.6", agenda.contactos[5].ip);
    EXPECT_EQ(2, Busca_Contacto_ip(&agenda, "192.168.1.20"));
    EXPECT_EQ(2, Busca_Contacto_nombre(&agenda, "Ana"));
}

TEST(Agenda, QuitarPorIndiceConservaElOrden)
{
    struct Caso {
        int indice;
        int resultado;
        std::vector<std::string> quedan;
    } casos[] = {
        {0, 1, {"b", "c"}},
        {1, 1, {"a", "c"}},
        {2, 1, {"a", "b"}},
        {3, 0, {"a", "b", "c"}},   // one past the end
        {-1, 0, {"a", "b", "c"}},  // negative
    };
    for (const Caso &caso : casos) {
        SCOPED_TRACE(caso.indice);
        // A new book for each case, so that one removal does not shift the indices of the next.
        Agenda agenda = Agenda_Con({"a", "b", "c"});
        EXPECT_EQ(caso.resultado, Eliminar_Contacto_indice(&agenda, caso.indice));
        EXPECT_EQ(caso.quedan, Nombres(&agenda));
    }
}

TEST(Agenda, LeerFueraDeRangoNoTocaLasAreas)
{
    Agenda agenda = Agenda_Con({"a", "b"});
    for (int indice : {2, -1, 30}) {
        SCOPED_TRACE(indice);
        // Known texts in the buffers reveal a write of any kind, even one that only empties them.
        char nombre[TAM_CAMPO_CONTACTO] = "intacto";
        char ip[TAM_CAMPO_CONTACTO] = "intacta";
        EXPECT_EQ(0, Get_Contacto(&agenda, indice, nombre, ip));
        EXPECT_STREQ("intacto", nombre);
        EXPECT_STREQ("intacta", ip);
    }
    // Emptying forgets the entries even though the array still holds their bytes.
    Crear_Agenda(&agenda);
    char nombre[TAM_CAMPO_CONTACTO];
    char ip[TAM_CAMPO_CONTACTO];
    EXPECT_EQ(0, Get_Contacto(&agenda, 0, nombre, ip));
}

std::string Repetir(const char *trozo, int veces)
{
    std::string texto;
    for (int i = 0; i < veces; i++)
        texto += trozo;
    return texto;
}

TEST(Agenda, TextosLargosSeCortanEnFronteraDeCaracter)
{
    struct Caso {
        const char *que;
        std::string texto;
        // The longest run of whole characters within 254 bytes. Two-byte letters fill it exactly
        // (127 x 2). With three bytes, 84 characters make 252 and the 85th would end at 255. With
        // one byte and then fours, 1 + 63 x 4 = 253.
        size_t largo;  // bytes kept
    } casos[] = {
        {"ascii justo", std::string(254, 'x'), 254},
        {"ascii largo", std::string(300, 'x'), 254},
        {"dos bytes, cabe exacto", Repetir("\xc3\xb1", 150), 254},
        {"tres bytes, el 85 quedaria partido", Repetir("\xe2\x82\xac", 100), 252},
        {"cuatro bytes tras uno", "a" + Repetir("\xf0\x9f\x98\x80", 75), 253},
    };
    for (const Caso &caso : casos) {
        SCOPED_TRACE(caso.que);
        Agenda agenda = Agenda_Con({});
        ASSERT_EQ(1, Anhadir_Contacto(&agenda, caso.texto.c_str(), caso.texto.c_str()));
        char nombre[TAM_CAMPO_CONTACTO];
        char ip[TAM_CAMPO_CONTACTO];
        ASSERT_EQ(1, Get_Contacto(&agenda, 0, nombre, ip));
        for (const char *campo : {nombre, ip}) {
            EXPECT_EQ(caso.largo, strlen(campo));
            // Compares the stored text with the first `largo` bytes of the original, so the cut
            // may only drop the tail. The validation after it would reject half a character.
            EXPECT_EQ(0, caso.texto.compare(0, caso.largo, campo));
            EXPECT_TRUE(g_utf8_validate(campo, -1, NULL));
        }
    }
}

}  // namespace

// The contact book's rows of the copies found on the network.
#include "encontrados.hpp"

#include "agenda.hpp"
#include "net.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Which found copies the book offers, from a table of copies (name and address, in the order they
// were resolved), a book and the peers connected.
TEST(Agenda, OfreceCadaDireccionUnaVezConElNombreResueltoElUltimo)
{
    using Filas = std::vector<std::pair<std::string, std::string>>;
    // The table's order matters, since a later row at the same address replaces an earlier one:
    // Falsa .3, Beto .2, Carlos .3 must leave Beto, Carlos, in that order.
    struct Caso {
        const char *que;
        Filas tabla;
        std::vector<std::string> guardadas, conectadas;
        Filas ofrecidas;
    } casos[] = {
        {"each address its own copy", {{"Ana", "10.0.0.1"}, {"Beto", "10.0.0.2"}}, {}, {},
         {{"Ana", "10.0.0.1"}, {"Beto", "10.0.0.2"}}},
        {"an older announcement never hides the copy resolved there after it",
         {{"Falsa", "10.0.0.3"}, {"Beto", "10.0.0.2"}, {"Carlos", "10.0.0.3"}}, {}, {},
         {{"Beto", "10.0.0.2"}, {"Carlos", "10.0.0.3"}}},
        {"three at one address: the last", {{"A", "10.0.0.3"}, {"B", "10.0.0.3"}, {"C", "10.0.0.3"}}, {}, {},
         {{"C", "10.0.0.3"}}},
        {"saved address", {{"Ana", "10.0.0.1"}, {"Beto", "10.0.0.2"}}, {"10.0.0.1"}, {}, {{"Beto", "10.0.0.2"}}},
        {"connected address", {{"Ana", "10.0.0.1"}, {"Beto", "10.0.0.2"}}, {}, {"10.0.0.2"}, {{"Ana", "10.0.0.1"}}},
        {"two at a saved address: neither", {{"Falsa", "10.0.0.1"}, {"Ana", "10.0.0.1"}}, {"10.0.0.1"}, {}, {}},
        {"nothing found", {}, {"10.0.0.1"}, {"10.0.0.2"}, {}},
    };
    for (const Caso &c : casos) {
        // Value-initialized, so the count starts at zero before the loop uses it as the index of
        // the next free row.
        auto tabla = std::make_unique<Tabla_Encontrados>();
        for (const auto &[nombre, ip] : c.tabla) {
            // Takes the next row and counts it in one step, with no bound check: a case must list
            // no more copies than the array holds.
            Encontrado *e = &tabla->encontrados[tabla->num_encontrados++];
            g_strlcpy(e->nombre, nombre.c_str(), sizeof e->nombre);
            g_strlcpy(e->ip, ip.c_str(), sizeof e->ip);
        }
        Agenda agenda;
        Crear_Agenda(&agenda);
        // The contact's name matches none of the found ones, so a row can only be left out because
        // of its address.
        for (const std::string &ip : c.guardadas)
            Anhadir_Contacto(&agenda, "guardada", ip.c_str());
        auto peers = std::make_unique<Tabla_Peers>();
        // Only the address is filled in for a peer, so the connected cases rest on it alone.
        for (const std::string &ip : c.conectadas)
            g_strlcpy(peers->peers[peers->num_peers++].ip, ip.c_str(), sizeof peers->peers[0].ip);

        // The call below is given no capacity, so the buffer has room for MAX_ENCONTRADOS rows.
        auto filas = std::make_unique<Encontrado[]>(MAX_ENCONTRADOS);
        int n = Encontrados_Para_Agenda(&agenda, peers.get(), tabla.get(), filas.get());
        Filas ofrecidas;
        for (int i = 0; i < n; i++)
            ofrecidas.emplace_back(filas[i].nombre, filas[i].ip);
        // Compares count, names, addresses and order at once; the case's label tells which one
        // failed.
        EXPECT_EQ(ofrecidas, c.ofrecidas) << c.que;
    }
}

}  // namespace

// Files in the room: real copies of the built program on test hosts offer files through the
// window, and others take them from "Transferencias"; what arrives is compared byte for byte.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <cstring>
#include <cerrno>
#include <unistd.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <string>
#include <thread>
#include <vector>

#include "archivo_guionizado.hpp"
#include "archivos_copia.hpp"
#include "anuncio_oferta.hpp"
#include "archivos.hpp"
#include "copia.hpp"
#include "enlace_guionizado.hpp"
#include "manifiesto.hpp"
#include "poseedor_guionizado.hpp"
#include "tramas.hpp"
#include "transporte.hpp"
#include "entorno.hpp"
#include "programa.hpp"
#include "red_avahi.hpp"
#include "sonda.hpp"

using namespace std::chrono_literals;

// The network is built on the first call and shared by every test here, so a speed limit or a
// route that one test sets stays for the next. That is why the tests undo both themselves. The
// host listed as "-h" is addressed as "h" afterwards.
static Red_Avahi &Red()
{
    // h (no daemon) plays a hostile member.
    static Red_Avahi red({"a", "b", "c", "-h"});
    return red;
}

// A fatal assertion in SetUp makes gtest skip the test body, so without a network each test fails
// here with the reason and starts no program.
class Archivos : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Red().Lista()) << "no se pudo montar la red de pruebas: " << Red().Error(); }
};

// Bytes no two tests share, and that no file of another run could match.
static std::string Contenido(std::size_t largo)
{
    // Each call seeds afresh, so two calls with the same length give different bytes. The hostile
    // tests rely on this to get data of the right size that fails its hash.
    std::mt19937_64 azar(std::random_device{}());
    std::string s(largo, '\0');
    for (char &c : s)
        c = (char)azar();
    return s;
}

// Tells only that the name is there, not that the file is whole. The tests can wait on the final
// name because a transfer under way is looked for under the same name plus ".part".
static bool Existe(const std::string &ruta) { return access(ruta.c_str(), F_OK) == 0; }

// Every copy's peer list holds all the others.
static bool Sala_Entera(const std::vector<std::pair<Copia *, std::string>> &copias)
{
    // A copy is told apart by its address and not by its nick, so each one is left out of its own
    // expected list. For Ana, Beto and Carla, Ana's list must hold Beto and Carla, and so on round
    // the three.
    for (const auto &[c, nick] : copias) {
        std::vector<std::string> otros;
        for (const auto &[d, n] : copias)
            if (d != c)
                otros.push_back(n);
        if (!c->Conectado_Con(otros))
            return false;
    }
    return true;
}

// The start of the line the conversation shows for an offer, for example "<Ana> ofrece
// «informe.pdf» (". It ends at the parenthesis, before the size, so callers need not know how a
// size is written. The closing quote keeps a longer name that starts the same from matching.
static std::string Linea_Oferta(const std::string &nick, const std::string &nombre)
{
    return "<" + nick + "> ofrece \u00ab" + nombre + "\u00bb (";
}

// Slows what leaves `host` to `kbit` kbit/s (0: as fast as it goes again).
static void Frenar(const std::string &host, int kbit)
{
    // The old limit goes first, because a second root qdisc cannot be added over one set earlier.
    // With none in place the command fails, and its complaint is thrown away.
    Ejecutar(Red().En(host) + "tc qdisc del dev veth0 root 2>/dev/null");
    // Only what the host sends is shaped, so the tests slow a transfer by slowing the one who
    // offers. A file's time follows from its bits: 8 MiB is about 67 million bits, which at 8000
    // kbit/s takes a little over 8 seconds.
    if (kbit > 0)
        Ejecutar(Red().En(host) + "tc qdisc add dev veth0 root tbf rate " + std::to_string(kbit) +
                 "kbit burst 32kbit latency 400ms");
}

TEST_F(Archivos, AFileOfferedToTheRoomIsSavedByTwoTakersByteForByteUnderTheSendersFolder)
{
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto")), carla(Red(), "c", Conf("Carla"));
    for (Copia *c : {&ana, &beto, &carla})
        ASSERT_TRUE(c->Arrancar());
    ASSERT_TRUE(Hasta([&] { return Sala_Entera({{&ana, "Ana"}, {&beto, "Beto"}, {&carla, "Carla"}}); }, 20000));
    // The total is odd, 5,255,225 bytes, so it is no multiple of a power-of-two block size and the
    // last block has to be a short one.
    std::string bytes = Contenido(5 * 1024 * 1024 + 12345);
    Escribir_Fichero(ana.trabajo.Fichero("informe.pdf"), bytes);
    ASSERT_TRUE(Ofrecer(ana, ana.trabajo.Fichero("informe.pdf")));
    for (Copia *c : {&beto, &carla})
        ASSERT_TRUE(Hasta([&] { return c->P().Conversacion().find(Linea_Oferta("Ana", "informe.pdf")) != std::string::npos; },
                          10000))
            << c->host << ":\n" << c->P().Conversacion();
    // Both takers are told to save before either result is awaited, so the two transfers can
    // overlap.
    for (Copia *c : {&beto, &carla})
        ASSERT_TRUE(Guardar(*c, "informe.pdf")) << c->host;
    for (Copia *c : {&beto, &carla}) {
        std::string ruta = Recibido(*c, "Ana", "informe.pdf");
        EXPECT_TRUE(Hasta([&] { return Existe(ruta); }, 30000)) << ruta << "\n" << c->Salida();
        // Compared inside EXPECT_TRUE and not with EXPECT_EQ, which would print megabytes of
        // random bytes on a mismatch.
        EXPECT_TRUE(Leer_Fichero(ruta) == bytes) << ruta;
        EXPECT_FALSE(Existe(ruta + ".part"));
    }
}

// A folder goes as a tree: its files and subfolders under the sender's folder, an empty file too.
TEST_F(Archivos, AFolderOfferedToTheRoomIsSavedWithItsTree)
{
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto"));
    for (Copia *c : {&ana, &beto})
        ASSERT_TRUE(c->Arrancar());
    ASSERT_TRUE(Hasta([&] { return Sala_Entera({{&ana, "Ana"}, {&beto, "Beto"}}); }, 20000));
    std::string raiz = ana.trabajo.Fichero("fotos");
    // Three files, one of them a level down and one empty, give the "3 archivos" looked for in the
    // announcement; the subfolder is not counted.
    const std::vector<std::pair<std::string, std::string>> ficheros = {
        {"a.jpg", Contenido(1500000)}, {"2026/b.jpg", Contenido(300)}, {"2026/vacio.txt", ""}};
    ASSERT_EQ(0, mkdir(raiz.c_str(), 0700));
    ASSERT_EQ(0, mkdir((raiz + "/2026").c_str(), 0700));
    for (const auto &[ruta, bytes] : ficheros)
        Escribir_Fichero(raiz + "/" + ruta, bytes);
    // The empty third argument offers to the whole room, where the private test passes a nick; the
    // last one says that the path is a folder.
    ASSERT_TRUE(Ofrecer(ana, raiz, "", true));
    ASSERT_TRUE(Hasta([&] { return beto.P().Conversacion().find("<Ana> ofrece \u00abfotos\u00bb (3 archivos, ") !=
                                   std::string::npos; }, 10000))
        << beto.P().Conversacion();
    ASSERT_TRUE(Guardar(beto, "fotos"));
    for (const auto &[ruta, bytes] : ficheros) {
        std::string recibido = Recibido(beto, "Ana", "fotos/" + ruta);
        // For vacio.txt this wait is the real check: with no bytes to compare, only its presence
        // shows that the empty file was made.
        EXPECT_TRUE(Hasta([&] { return Existe(recibido); }, 20000)) << recibido << "\n" << beto.Salida();
        EXPECT_TRUE(Leer_Fichero(recibido) == bytes) << ruta;
    }
    // The tree is searched at any depth, and only after every file has been awaited, since a
    // ".part" seen earlier could belong to a file still on its way.
    EXPECT_EQ("", Ejecutar("find " + Citar(beto.home.Ruta() + "/Descargas") + " -name '*.part'"));
}

// The order matters: the transfer must have begun, the process must die with no chance to tidy up,
// and the restarted copy gets no second Guardar, so it can only finish from what it left on disk.
TEST_F(Archivos, ATakerKilledMidTransferTakesItUpByItselfAfterARestart)
{
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto"));
    for (Copia *c : {&ana, &beto})
        ASSERT_TRUE(c->Arrancar());
    ASSERT_TRUE(Hasta([&] { return Sala_Entera({{&ana, "Ana"}, {&beto, "Beto"}}); }, 20000));
    std::string bytes = Contenido(8 * 1024 * 1024);
    Escribir_Fichero(ana.trabajo.Fichero("grande.bin"), bytes);
    ASSERT_TRUE(Ofrecer(ana, ana.trabajo.Fichero("grande.bin")));
    ASSERT_TRUE(Hasta([&] { return beto.P().Conversacion().find(Linea_Oferta("Ana", "grande.bin")) != std::string::npos; },
                      10000));
    // About 8 s for the file: the kill comes while it is on its way.
    Frenar("a", 8000);
    ASSERT_TRUE(Guardar(beto, "grande.bin"));
    std::string ruta = Recibido(beto, "Ana", "grande.bin");
    ASSERT_TRUE(Hasta([&] { return Existe(ruta + ".part"); }, 10000)) << beto.Salida();
    // The ".part" file shows that the transfer has begun. Two more seconds at about 1 MB/s bring
    // roughly 2 of the 8 MiB, which leaves the kill well inside the transfer.
    std::this_thread::sleep_for(2s);
    kill(beto.P().Pid(), SIGKILL);
    // The old process must be gone before the final name is checked and before the same copy is
    // started again.
    ASSERT_EQ(beto.P().Esperar_Salida(), -2);
    // A precondition of the test: had the file been complete already, finding it after the restart
    // would prove nothing.
    ASSERT_FALSE(Existe(ruta)) << "the file came whole before the kill";
    Frenar("a", 0);
    ASSERT_TRUE(beto.Arrancar());
    EXPECT_TRUE(Hasta([&] { return Existe(ruta); }, 30000)) << beto.Salida();
    EXPECT_TRUE(Leer_Fichero(ruta) == bytes);
    EXPECT_FALSE(Existe(ruta + ".part"));
}

// Beto starts only once the offer shows in Ana's own conversation, so he cannot have heard it live
// and must learn of it on linking. His 20 seconds cover starting up and finding Ana as well.
TEST_F(Archivos, ALateArrivalSeesAnOfferMadeBeforeItCameAndTakesIt)
{
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto"));
    ASSERT_TRUE(ana.Arrancar());
    std::string bytes = Contenido(300000);
    Escribir_Fichero(ana.trabajo.Fichero("acta.txt"), bytes);
    ASSERT_TRUE(Ofrecer(ana, ana.trabajo.Fichero("acta.txt")));
    ASSERT_TRUE(Hasta([&] { return ana.P().Conversacion().find(Linea_Oferta("Ana", "acta.txt")) != std::string::npos; },
                      10000)) << ana.P().Conversacion();
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(Hasta([&] { return beto.P().Conversacion().find(Linea_Oferta("Ana", "acta.txt")) != std::string::npos; },
                      20000)) << beto.P().Conversacion();
    ASSERT_TRUE(Guardar(beto, "acta.txt"));
    std::string ruta = Recibido(beto, "Ana", "acta.txt");
    EXPECT_TRUE(Hasta([&] { return Existe(ruta); }, 20000)) << beto.Salida();
    EXPECT_TRUE(Leer_Fichero(ruta) == bytes);
}

// The 4 MiB at 2000 kbit/s need about 17 seconds, so the transfer is still running when ctrl+q
// arrives. The wait for the ".part" file makes sure that it has begun, since the question is about
// transfers under way.
TEST_F(Archivos, QuittingWhileAFileComesAsksFirst)
{
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto"));
    for (Copia *c : {&ana, &beto})
        ASSERT_TRUE(c->Arrancar());
    ASSERT_TRUE(Hasta([&] { return Sala_Entera({{&ana, "Ana"}, {&beto, "Beto"}}); }, 20000));
    Escribir_Fichero(ana.trabajo.Fichero("lento.bin"), Contenido(4 * 1024 * 1024));
    ASSERT_TRUE(Ofrecer(ana, ana.trabajo.Fichero("lento.bin")));
    ASSERT_TRUE(Hasta([&] { return beto.P().Conversacion().find(Linea_Oferta("Ana", "lento.bin")) != std::string::npos; },
                      10000));
    Frenar("a", 2000);
    ASSERT_TRUE(Guardar(beto, "lento.bin"));
    ASSERT_TRUE(Hasta([&] { return Existe(Recibido(beto, "Ana", "lento.bin") + ".part"); }, 10000));
    beto.P().Teclas("ctrl+q");
    Respuesta_Atspi pregunta = beto.P().Atspi({"textos", "rol=alert"});
    EXPECT_TRUE(pregunta.Hecho());
    EXPECT_NE(std::string::npos, pregunta.salida.find("Hay transferencias en curso. \u00bfSalir de todos modos?"))
        << pregunta.salida;
    // The question is left unanswered, and until it is answered the program must go on running.
    EXPECT_TRUE(beto.P().Vivo());
    // The network outlives this test, so the limit is lifted for the next one.
    Frenar("a", 0);
}

// The ids of the offers a copy made, from its history.
static std::vector<std::string> Ofertas_Propias(Copia &c)
{
    // Returns an empty list when the database cannot be opened or the table is not there yet, so
    // callers poll until the number of ids they expect appears. The file is opened read-only
    // because the running copy is using it.
    std::vector<std::string> ids;
    std::string fichero = c.home.Ruta() + "/.local/share/parlox/historial.sqlite3";
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(fichero.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *c_ = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT oferta FROM ofertas_propias", -1, &c_, nullptr) == SQLITE_OK)
            while (sqlite3_step(c_) == SQLITE_ROW)
                ids.emplace_back((const char *)sqlite3_column_blob(c_, 0), (std::size_t)sqlite3_column_bytes(c_, 0));
        sqlite3_finalize(c_);
    }
    // Closed after a failed open too, since SQLite usually hands back a handle even then, and
    // closing a null one does nothing.
    sqlite3_close(db);
    return ids;
}

TEST_F(Archivos, APrivateOfferReachesOnlyItsMemberAndAThirdCopyAskingForItIsRefused)
{
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto")), carla(Red(), "c", Conf("Carla"));
    for (Copia *c : {&ana, &beto, &carla})
        ASSERT_TRUE(c->Arrancar());
    ASSERT_TRUE(Hasta([&] { return Sala_Entera({{&ana, "Ana"}, {&beto, "Beto"}, {&carla, "Carla"}}); }, 20000));
    std::string secreto = Contenido(200000);
    Escribir_Fichero(ana.trabajo.Fichero("secreto.txt"), secreto);
    Escribir_Fichero(ana.trabajo.Fichero("publico.txt"), Contenido(1000));
    ASSERT_TRUE(ana.P().Atspi({"elegir", "Parlox", "Peers conectados", "Beto"}).Hecho());
    ASSERT_TRUE(Ofrecer(ana, ana.trabajo.Fichero("secreto.txt"), "Beto"));
    ASSERT_TRUE(Hasta([&] { return beto.P().Conversacion().find(Linea_Oferta("Ana", "secreto.txt")) != std::string::npos; },
                      10000)) << beto.P().Conversacion() << "\nAna:\n" << ana.P().Conversacion() << ana.Salida();
    std::vector<std::string> ids;
    // The id is read before the public file is offered: with two offers in the table, ids[0] would
    // no longer be sure to be the private one.
    ASSERT_TRUE(Hasta([&] { return (ids = Ofertas_Propias(ana)).size() == 1; }, 5000));
    // A room offer after it reaches Carla: what she did not get, she was not meant to.
    ASSERT_TRUE(Ofrecer(ana, ana.trabajo.Fichero("publico.txt")));
    ASSERT_TRUE(Hasta([&] { return carla.P().Conversacion().find(Linea_Oferta("Ana", "publico.txt")) != std::string::npos; },
                      10000)) << carla.P().Conversacion();
    EXPECT_EQ(std::string::npos, carla.P().Conversacion().find("secreto.txt")) << carla.P().Conversacion();

    // Asked for from Carla's host, by its id, it is refused; from nowhere, nothing is refused the same.
    std::string bytes;
    const std::uint8_t *id = (const std::uint8_t *)ids[0].data();
    EXPECT_EQ(ESTADO_NO_PARA_TI, Pedir_Archivo(Red(), "c", ana.Ip(), id, 0, 0, 1000, &bytes));
    // The manifest is refused as well as the contents, because it carries the names, sizes and
    // hashes of the files.
    EXPECT_EQ(ESTADO_NO_PARA_TI, Pedir_Archivo(Red(), "c", ana.Ip(), id, ARCHIVO_MANIFIESTO, 0, 10, &bytes));
    // An id that Ana never offered, its first byte 1 and the rest 0. It must get a different
    // answer, so that the refusal above is known to be about who asks and not about an offer that
    // was not found.
    std::uint8_t otro[16] = {1};
    EXPECT_EQ(ESTADO_SIN_OFERTA, Pedir_Archivo(Red(), "c", ana.Ip(), otro, 0, 0, 1000, &bytes));

    // Beto can still take the file after Carla's host was refused, so the refusals do not come
    // from an offer that nobody could get.
    ASSERT_TRUE(Guardar(beto, "secreto.txt"));
    std::string ruta = Recibido(beto, "Ana", "secreto.txt");
    EXPECT_TRUE(Hasta([&] { return Existe(ruta); }, 20000)) << beto.Salida();
    EXPECT_TRUE(Leer_Fichero(ruta) == secreto);
}

// Nothing passes between the taker and the one who offered for a while, links and file connections
// alike; once the route is back the file comes whole.
TEST_F(Archivos, ATransferCutMidWayByTheNetworkCompletesOnceTheRouteIsBack)
{
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto"));
    for (Copia *c : {&ana, &beto})
        ASSERT_TRUE(c->Arrancar());
    ASSERT_TRUE(Hasta([&] { return Sala_Entera({{&ana, "Ana"}, {&beto, "Beto"}}); }, 20000));
    std::string bytes = Contenido(6 * 1024 * 1024);
    Escribir_Fichero(ana.trabajo.Fichero("cortado.bin"), bytes);
    ASSERT_TRUE(Ofrecer(ana, ana.trabajo.Fichero("cortado.bin")));
    ASSERT_TRUE(Hasta([&] { return beto.P().Conversacion().find(Linea_Oferta("Ana", "cortado.bin")) != std::string::npos; },
                      10000));
    Frenar("a", 8000);
    ASSERT_TRUE(Guardar(beto, "cortado.bin"));
    std::string ruta = Recibido(beto, "Ana", "cortado.bin");
    ASSERT_TRUE(Hasta([&] { return Existe(ruta + ".part"); }, 10000)) << beto.Salida();
    std::this_thread::sleep_for(2s);
    // Each host gets a /32 blackhole route to the other, which wins over the wider route of the
    // network because it is more specific. Dropping packets alone would leave open connections
    // waiting on TCP's own timeouts, so ss -K closes those at both ends.
    for (auto [desde, hacia] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
        Ejecutar(Red().En(desde) + "ip route add blackhole " + Red().Ip(hacia) + "/32");
        Ejecutar(Red().En(desde) + "ss -K dst " + Red().Ip(hacia) + " >/dev/null 2>&1");
    }
    // The cut counts only once Beto's peer list is empty; the three seconds after it then pass
    // with no link at all.
    ASSERT_TRUE(Hasta([&] { return beto.Conectado_Con({}); }, 10000));
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(Existe(ruta)) << "the file came whole across the cut";
    // Only the added routes are removed, and the network's own route applies again. Nothing asks
    // for the file a second time: the copies have to link again and finish by themselves, hence
    // the longer wait.
    for (auto [desde, hacia] : {std::pair{"a", "b"}, std::pair{"b", "a"}})
        Ejecutar(Red().En(desde) + "ip route del blackhole " + Red().Ip(hacia) + "/32");
    Frenar("a", 0);
    EXPECT_TRUE(Hasta([&] { return Existe(ruta); }, 60000)) << beto.Salida();
    EXPECT_TRUE(Leer_Fichero(ruta) == bytes);
    EXPECT_FALSE(Existe(ruta + ".part"));
}

// ---- A hostile member ----

// A framed member from host h linked with `c`, its author id told in a member list.
static bool Enlazar_Hostil(Copia &c, Enlace_Guionizado *e, Id_Autor *autor)
{
    // Needs both a link and framed transport, as everything the hostile member says later goes as
    // frames. The author id is drawn anew on each call, so the cases of one test come from
    // different authors.
    if (!Enlazar(Red(), "h", c.Ip(), "Hostil", e) || !Transporte_Enmarcado(e->t))
        return false;
    std::mt19937_64 azar(std::random_device{}());
    for (auto &b : autor->b)
        b = (std::uint8_t)azar();
    // Room for the header and one author id is enough, because the member list is sent with no
    // other members in it.
    std::uint8_t area[CABECERA_TRAMA + LONG_AUTOR];
    return e->Enviar(area, Trama_Miembros(autor, nullptr, 0, area, sizeof area));
}

static std::string Trama(std::uint8_t tipo, const std::string &carga)
{
    // The header's place is reserved first and then filled in. The length it carries is that of
    // the payload alone, without the header.
    std::string t(CABECERA_TRAMA, '\0');
    Poner_Cabecera((std::uint8_t *)t.data(), tipo, carga.size());
    return t + carga;
}

// The hostile member takes the offer `id` too (so it may be asked for blocks).
static std::string Trama_Toma(const std::string &id, const Id_Autor &autor)
{
    return Trama(TRAMA_TOMA, id + std::string((const char *)autor.b, LONG_AUTOR));
}

TEST_F(Archivos, ABlockThatFailsItsHashFromAHostileHolderIsFetchedAgainAndTheFileChecks)
{
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto"));
    for (Copia *c : {&ana, &beto})
        ASSERT_TRUE(c->Arrancar());
    ASSERT_TRUE(Hasta([&] { return Sala_Entera({{&ana, "Ana"}, {&beto, "Beto"}}); }, 20000));
    std::string bytes = Contenido(6 * 1024 * 1024);
    Escribir_Fichero(ana.trabajo.Fichero("bueno.bin"), bytes);
    ASSERT_TRUE(Ofrecer(ana, ana.trabajo.Fichero("bueno.bin")));
    ASSERT_TRUE(Hasta([&] { return beto.P().Conversacion().find(Linea_Oferta("Ana", "bueno.bin")) != std::string::npos; },
                      10000));
    std::vector<std::string> ids;
    ASSERT_TRUE(Hasta([&] { return (ids = Ofertas_Propias(ana)).size() == 1; }, 5000));

    // A member that says it holds every block, and serves other bytes.
    Poseedor_Guionizado poseedor;
    // The false bytes have the same length as the real file, so the size gives nothing away and
    // only the hash can tell them apart.
    poseedor.Poner(ids[0], 0, Contenido(bytes.size()));
    poseedor.Poner_Mapa(ids[0], std::string(1, '\xff'));
    ASSERT_TRUE(poseedor.Empezar(Red(), "h"));
    Enlace_Guionizado e;
    Id_Autor hostil;
    ASSERT_TRUE(Enlazar_Hostil(beto, &e, &hostil));
    ASSERT_TRUE(e.Enviar(Trama_Toma(ids[0], hostil)));
    // Half a second of reading the link, so that Beto can take in the hostile holder before he
    // starts to save the file.
    e.Leer(500);
    // Slow from Ana, so the other holder is asked first.
    Frenar("a", 16000);
    ASSERT_TRUE(Guardar(beto, "bueno.bin"));
    std::string ruta = Recibido(beto, "Ana", "bueno.bin");
    // The hostile link is read on each turn of the wait, so that what Beto sends there is taken
    // while the transfer goes on.
    EXPECT_TRUE(Hasta([&] {
        e.Leer(100);
        return Existe(ruta);
    }, 40000)) << beto.Salida();
    Frenar("a", 0);
    // Without this check the test would also pass when every block came from Ana and no bad one
    // was ever seen.
    EXPECT_GE(poseedor.Pedidos(), 1) << "the hostile holder was never asked";
    EXPECT_TRUE(Leer_Fichero(ruta) == bytes);
    EXPECT_NE(std::string::npos, beto.Salida().find("no cuadra con su hash")) << beto.Salida();
}

// An offer a hostile member makes itself, broken in one way each: refused as it comes (the link
// dropped), or refused once its manifest is read, and nothing is written outside the download
// folder; the program lives and the room goes on.
TEST_F(Archivos, AHostileOfferCaseByCaseWritesNothingOutsideTheDownloadFolder)
{
    Copia beto(Red(), "b", Conf("Beto"));
    ASSERT_TRUE(beto.Arrancar());
    Poseedor_Guionizado poseedor;
    ASSERT_TRUE(poseedor.Empezar(Red(), "h"));
    std::string contenido = Contenido(3000);

    // The cases fall in two kinds. With enlace_cae the announcement itself must cost the sender
    // the link; the others are shown as ordinary offers and must fail only after Beto asks to save
    // them.
    struct Caso {
        const char *que;
        const char *nombre;       // shown in the announcement
        const char *ruta;         // in the manifest
        bool datos_buenos;        // the file's bytes hash as the manifest says
        bool enlace_cae;          // the announcement itself is refused
    };
    const Caso casos[] = {
        {"a name that climbs", "..", "x.txt", true, true},
        {"a name with a slash", "a/b", "x.txt", true, true},
        {"a name with a control character", "a\x07" "b", "x.txt", true, true},
        {"a manifest path that climbs", "fuera.txt", "../fuera.txt", true, false},
        {"an absolute manifest path", "abs.txt", "/tmp/abs.txt", true, false},
        {"a manifest path with a format character", "rtl.txt", "txt.\u202eexe", true, false},
        {"bytes that fail their hash", "malo.txt", "malo.txt", false, false},
    };
    // Counts the cases that got as far as saving. One conversation gathers the notices of all the
    // cases, so the second such case waits for two "No se pudo recibir", the third for three.
    int n = 0;
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        Enlace_Guionizado e;
        Id_Autor hostil;
        ASSERT_TRUE(Enlazar_Hostil(beto, &e, &hostil));
        // The manifest, written as a copy writes one, with what the case puts in it.
        Manifiesto m = {};
        Entrada_Manifiesto entrada = {};
        // The manifest only borrows the case's text and the local entry, so nothing in it is
        // freed; the encoded copy is the one thing released with g_free.
        entrada.ruta = (char *)c.ruta;
        entrada.tamanho = contenido.size();
        gnutls_hash_fast(GNUTLS_DIG_SHA256, contenido.data(), contenido.size(), entrada.hash);
        entrada.num_bloques = 1;
        m.tam_bloque = BLOQUE_MINIMO;
        m.num_entradas = 1;
        m.entradas = &entrada;
        m.num_bloques = 1;
        // The file is a single block, so the hash of the block and the hash of the file are the
        // same bytes and one array serves for both.
        m.hashes_bloques = entrada.hash;
        m.total = contenido.size();
        g_strlcpy(m.nombre, c.nombre, sizeof m.nombre);
        gsize largo = 0;
        guint8 *codificado = Codificar_Manifiesto(&m, &largo);
        Anuncio a = {};
        std::mt19937_64 azar(std::random_device{}());
        for (auto &b : a.id)
            b = (guint8)azar();
        a.autor = hostil;
        a.momento = g_get_real_time();
        a.total = contenido.size();
        a.archivos = 1;
        a.largo_manifiesto = (guint32)largo;
        // The announced length and hash are the true ones of the manifest, so in the path cases
        // the refusal has to come from the path and not from a manifest that does not match.
        Hash_Manifiesto(codificado, largo, a.hash);
        g_strlcpy(a.nick, "Hostil", sizeof a.nick);
        g_strlcpy(a.nombre, c.nombre, sizeof a.nombre);
        std::string id((const char *)a.id, sizeof a.id);
        // Manifest and contents are in place before the announcement goes out, so Beto's requests
        // find them there. Only the last case serves other bytes of the same length.
        poseedor.Poner(id, ARCHIVO_MANIFIESTO, std::string((const char *)codificado, largo));
        poseedor.Poner(id, 0, c.datos_buenos ? contenido : Contenido(contenido.size()));
        g_free(codificado);
        guint8 area[MAX_ANUNCIO];
        std::string carga((const char *)area, Escribir_Anuncio(&a, area));
        carga += std::string(8, '\0');  // no age
        ASSERT_TRUE(e.Enviar(Trama(TRAMA_OFERTA, carga)));
        bool cerrada = false;
        // Reads for up to a second and a half with no useful bound on the amount, and learns
        // through cerrada whether Beto closed the link.
        e.Leer(1500, SIZE_MAX, &cerrada);
        if (c.enlace_cae) {
            EXPECT_TRUE(cerrada) << "the link with a broken announcement stayed";
            EXPECT_EQ(std::string::npos, beto.P().Conversacion().find("Hostil> ofrece"));
            continue;
        }
        ASSERT_FALSE(cerrada);
        ASSERT_TRUE(Hasta([&] { return beto.P().Conversacion().find(Linea_Oferta("Hostil", c.nombre)) != std::string::npos; },
                          10000)) << beto.P().Conversacion();
        n++;
        ASSERT_TRUE(Guardar(beto, c.nombre));
        EXPECT_TRUE(Hasta([&] {
            e.Leer(100);
            return Contar(beto.P().Conversacion(), "No se pudo recibir") >= n;
        }, 20000)) << beto.P().Conversacion();
    }
    // Nothing anywhere in Beto's home but under the download folder, and nothing there at all.
    std::string fuera = Ejecutar("find " + Citar(beto.home.Ruta()) + " -name '*.txt*' -o -name '*exe*'");
    EXPECT_EQ("", fuera);
    // This path lies outside Beto's home, which the search above covers, so it is looked at on its
    // own.
    EXPECT_FALSE(Existe("/tmp/abs.txt"));
    EXPECT_TRUE(beto.P().Vivo());
}

// A download folder on a small file system: taking a file that does not fit says so and leaves no
// part of it; the chat goes on. A copy that takes files from nobody is not shown the offer at all.
TEST_F(Archivos, AFileThatDoesNotFitIsRefusedWithANoticeAndNoPartAndACopyTakingFromNobodySeesNoOffer)
{
    Directorio_Temporal pequenha;
    ASSERT_EQ(0, mount("tmpfs", pequenha.Ruta().c_str(), "tmpfs", 0, "size=1m")) << strerror(errno);
    // Declared after the folder and before the copies, so on leaving the test, even through a
    // failed assertion, the copies go first, then the mount, then the folder. The lazy unmount
    // works even if something still holds a file open there.
    struct Desmontar {
        std::string ruta;
        ~Desmontar() { umount2(ruta.c_str(), MNT_DETACH); }
    } desmontar{pequenha.Ruta()};
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto", "DESCARGAS \"" + pequenha.Ruta() + "\"\n")),
        carla(Red(), "c", Conf("Carla", "ARCHIVOS 0\n"));
    for (Copia *c : {&ana, &beto, &carla})
        ASSERT_TRUE(c->Arrancar());
    ASSERT_TRUE(Hasta([&] { return Sala_Entera({{&ana, "Ana"}, {&beto, "Beto"}, {&carla, "Carla"}}); }, 20000));
    Escribir_Fichero(ana.trabajo.Fichero("enorme.bin"), Contenido(3 * 1024 * 1024));
    ASSERT_TRUE(Ofrecer(ana, ana.trabajo.Fichero("enorme.bin")));
    ASSERT_TRUE(Hasta([&] { return beto.P().Conversacion().find(Linea_Oferta("Ana", "enorme.bin")) != std::string::npos; },
                      10000));
    ASSERT_TRUE(Guardar(beto, "enorme.bin"));
    EXPECT_TRUE(Hasta([&] { return beto.P().Conversacion().find("No se pudo recibir \u00abenorme.bin\u00bb: No hay espacio") !=
                                   std::string::npos; }, 10000))
        << beto.P().Conversacion();
    // Only regular files are looked for, so an empty sender's folder left behind is no failure.
    EXPECT_EQ("", Ejecutar("find " + Citar(pequenha.Ruta()) + " -type f"));
    // This line is said after the offer. Once it reaches Carla, the lack of any offer in her
    // conversation is not just a matter of waiting longer.
    ana.P().Decir("sigue la charla");
    EXPECT_TRUE(Hasta([&] { return beto.P().Conversacion().find("<Ana>: sigue la charla") != std::string::npos; }, 8000));
    ASSERT_TRUE(Hasta([&] { return carla.P().Conversacion().find("<Ana>: sigue la charla") != std::string::npos; }, 8000));
    EXPECT_EQ(std::string::npos, carla.P().Conversacion().find("ofrece")) << carla.P().Conversacion();
}

// A member that sends announcements without measure: a copy shows at most its share of them, and
// past the burst a new link may bring the link goes; the copy lives and the room goes on.
TEST_F(Archivos, AFloodOfOffersIsBoundedAndDropsTheLink)
{
    Copia beto(Red(), "b", Conf("Beto"));
    ASSERT_TRUE(beto.Arrancar());
    Enlace_Guionizado e;
    Id_Autor hostil;
    ASSERT_TRUE(Enlazar_Hostil(beto, &e, &hostil));
    std::mt19937_64 azar(std::random_device{}());
    bool cerrada = false;
    int enviadas = 0;
    // Goes on until a send fails or 200 announcements past the burst have gone out. Each has its
    // own id and name, so none can be dismissed as a repeat of another.
    for (; enviadas < MAX_RAFAGA_OFERTAS + 200 && !cerrada; enviadas++) {
        Anuncio a = {};
        for (auto &b : a.id)
            b = (guint8)azar();
        a.autor = hostil;
        a.momento = g_get_real_time();
        a.total = 1000;
        a.archivos = 1;
        a.largo_manifiesto = 100;
        g_strlcpy(a.nick, "Hostil", sizeof a.nick);
        g_snprintf(a.nombre, sizeof a.nombre, "inundacion-%d.txt", enviadas);
        guint8 area[MAX_ANUNCIO];
        std::string carga((const char *)area, Escribir_Anuncio(&a, area));
        if (!e.Enviar(Trama(TRAMA_OFERTA, carga + std::string(8, '\0'))))
            cerrada = true;
    }
    // Sends can succeed into buffers after Beto has decided to drop the link, so the close may be
    // seen only by reading; ten seconds are given for it.
    for (auto fin = std::chrono::steady_clock::now() + 10s; !cerrada && std::chrono::steady_clock::now() < fin;)
        e.Leer(100, SIZE_MAX, &cerrada);
    EXPECT_TRUE(cerrada) << enviadas << " announcements left the link open";
    // The lower bound: a link cut too early would also refuse a copy that announces its full
    // permitted number of offers at once.
    EXPECT_GT(enviadas, MAX_OFERTAS_POR_AUTOR) << "the link went before a copy's own burst";
    std::string conv;
    ASSERT_TRUE(Hasta([&] { return Contar(conv = beto.P().Conversacion(), "<Hostil> ofrece") >= MAX_OFERTAS_POR_AUTOR; },
                      20000)) << conv.substr(0, 2000);
    std::this_thread::sleep_for(1s);
    // The wait above ends as soon as the limit is reached. After one more second the count must
    // still be exactly that, which shows that later offers were held back and not merely slow to
    // appear.
    EXPECT_EQ(MAX_OFERTAS_POR_AUTOR, Contar(beto.P().Conversacion(), "<Hostil> ofrece"));
    EXPECT_TRUE(beto.P().Vivo());
}

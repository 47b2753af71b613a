// No line lost: real copies of the built program on test hosts, each with its own avahi-daemon and
// history, form a room by themselves; a line reaches every member once, through another member when
// two cannot link, and a copy that was not there (a late start, a restart, a partition) gets what
// was said meanwhile. Windows are read and driven over the accessibility bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "configuracion.hpp"
#include "copia.hpp"
#include "entorno.hpp"
#include "programa.hpp"
#include "red_avahi.hpp"
#include "sonda.hpp"
#include "vista_al_dia.hpp"
#include "vista_historial.hpp"

using namespace std::chrono_literals;

static Red_Avahi &Red()
{
    static Red_Avahi red({"a", "b", "c", "d"});
    return red;
}

class Sin_Perdidas : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Red().Lista()) << "no se pudo montar la red de pruebas: " << Red().Error(); }
    // Routes cut by a test come back after it, whatever way it ended.
    void TearDown() override
    {
        for (const auto &[desde, hacia] : cortes)
            Ejecutar(Red().En(desde) + "ip route del blackhole " + Red().Ip(hacia) + "/32 2>/dev/null");
        cortes.clear();
    }
    // Nothing goes from `x` to `y` or back any more, links already up included.
    void Cortar(const std::string &x, const std::string &y)
    {
        for (auto [desde, hacia] : {std::pair{x, y}, std::pair{y, x}}) {
            int estado = 0;
            Ejecutar(Red().En(desde) + "ip route add blackhole " + Red().Ip(hacia) + "/32", &estado);
            ASSERT_EQ(0, estado) << "cannot cut " << desde << " from " << hacia;
            cortes.push_back({desde, hacia});
            Ejecutar(Red().En(desde) + "ss -K dst " + Red().Ip(hacia) + " >/dev/null 2>&1");
        }
    }
    void Unir(const std::string &x, const std::string &y)
    {
        for (auto [desde, hacia] : {std::pair{x, y}, std::pair{y, x}}) {
            Ejecutar(Red().En(desde) + "ip route del blackhole " + Red().Ip(hacia) + "/32");
            std::erase(cortes, std::pair{desde, hacia});
        }
    }
    std::vector<std::pair<std::string, std::string>> cortes;
};

static std::string Linea_De(const std::string &nick, const std::string &texto) { return "<" + nick + ">: " + texto; }

// Every line of `lineas` (nick, text) shows exactly once in each copy, within `ms` for the first.
static void Todas_Una_Vez(const std::vector<Copia *> &copias,
                          const std::vector<std::pair<std::string, std::string>> &lineas, int ms = 15000)
{
    for (Copia *c : copias) {
        EXPECT_TRUE(Hasta(
            [&] {
                std::string conv = c->P().Conversacion();
                for (const auto &[nick, texto] : lineas)
                    if (conv.find(Linea_De(nick, texto)) == std::string::npos)
                        return false;
                return true;
            },
            ms))
            << "in " << c->host << ":\n" << c->P().Conversacion();
    }
    // Anything still on its way would come within a few summaries.
    std::this_thread::sleep_for(3s);
    for (Copia *c : copias) {
        std::string conv = c->P().Conversacion();
        for (const auto &[nick, texto] : lineas)
            EXPECT_EQ(1, Contar(conv, Linea_De(nick, texto) + "\n")) << nick << ": " << texto << " in " << c->host
                                                                       << ":\n" << conv;
    }
}

TEST_F(Sin_Perdidas, TwoCopiesThatCannotLinkGetEachOthersLinesThroughTheThirdOnceEach)
{
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto")), carla(Red(), "c", Conf("Carla"));
    Cortar("a", "c");
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(carla.Arrancar());
    ASSERT_TRUE(Hasta([&] { return beto.Conectado_Con({"Ana", "Carla"}); }, 20000))
        << testing::PrintToString(beto.Peers());
    ASSERT_TRUE(ana.Conectado_Con({"Beto"})) << testing::PrintToString(ana.Peers());
    ASSERT_TRUE(carla.Conectado_Con({"Beto"})) << testing::PrintToString(carla.Peers());
    std::vector<std::pair<std::string, std::string>> dichas;
    for (int i = 0; i < 3; i++) {
        for (auto [c, nick] : {std::pair{&ana, "Ana"}, std::pair{&carla, "Carla"}, std::pair{&beto, "Beto"}}) {
            std::string texto = std::string("linea ") + std::to_string(i) + " de " + nick;
            c->P().Decir(texto);
            dichas.push_back({nick, texto});
        }
    }
    Todas_Una_Vez({&ana, &beto, &carla}, dichas);
    // Lines relayed live are shown as lines, not as a catch-up block.
    EXPECT_EQ(std::string::npos, carla.P().Conversacion().find("Mientras no estabas")) << carla.P().Conversacion();
}

TEST_F(Sin_Perdidas, ALateArrivalShowsWhatWasSaidBeforeOnceEachInOrderUnderTheHeader)
{
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto")), carla(Red(), "c", Conf("Carla")),
        dani(Red(), "d", Conf("Dani"));
    for (Copia *c : {&ana, &beto, &carla})
        ASSERT_TRUE(c->Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto", "Carla"}); }, 20000)) << testing::PrintToString(ana.Peers());
    std::vector<std::string> orden;
    for (int i = 0; i < 3; i++)
        for (auto [c, nick] : {std::pair{&ana, "Ana"}, std::pair{&beto, "Beto"}, std::pair{&carla, "Carla"}}) {
            std::string texto = std::string("antes ") + std::to_string(i) + " de " + nick;
            c->P().Decir(texto);
            orden.push_back(Linea_De(nick, texto));
            ASSERT_TRUE(Hasta([&] { return ana.P().Conversacion().find(orden.back()) != std::string::npos; }, 8000));
        }
    ASSERT_TRUE(dani.Arrancar());
    ASSERT_TRUE(Hasta([&] { return dani.P().Conversacion().find(orden.back()) != std::string::npos; }, 15000))
        << dani.P().Conversacion();
    std::this_thread::sleep_for(3s);
    Capturar_Pantalla("sin-perdidas-llegada-tardia");
    std::string conv = dani.P().Conversacion();
    size_t cabecera = conv.find("Mientras no estabas (9 l\u00edneas)\n");
    ASSERT_NE(std::string::npos, cabecera) << conv;
    size_t antes = cabecera;
    for (const std::string &l : orden) {
        EXPECT_EQ(1, Contar(conv, l + "\n")) << l << " in:\n" << conv;
        size_t donde = conv.find(l);
        EXPECT_GT(donde, antes) << l << " out of order in:\n" << conv;
        antes = donde;
    }
}

TEST_F(Sin_Perdidas, ARestartedCopyShowsTheTenLinesItMissedOnce)
{
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto")), carla(Red(), "c", Conf("Carla"));
    for (Copia *c : {&ana, &beto, &carla})
        ASSERT_TRUE(c->Arrancar());
    ASSERT_TRUE(Hasta([&] { return carla.Conectado_Con({"Ana", "Beto"}); }, 20000))
        << testing::PrintToString(carla.Peers());
    ana.P().Decir("antes de salir");
    ASSERT_TRUE(Hasta([&] { return carla.P().Conversacion().find("<Ana>: antes de salir") != std::string::npos; }, 8000));
    ASSERT_TRUE(carla.Salir());
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}); }, 10000)) << testing::PrintToString(ana.Peers());
    std::vector<std::pair<std::string, std::string>> dichas;
    for (int i = 0; i < 10; i++) {
        Copia &c = i % 2 ? beto : ana;
        std::string nick = i % 2 ? "Beto" : "Ana";
        std::string texto = "mientras tanto " + std::to_string(i);
        c.P().Decir(texto);
        dichas.push_back({nick, texto});
    }
    ASSERT_TRUE(carla.Arrancar());
    Todas_Una_Vez({&carla}, dichas);
    std::string conv = carla.P().Conversacion();
    EXPECT_NE(std::string::npos, conv.find("Mientras no estabas (10 l\u00edneas)")) << conv;
    // What it showed before it quit comes from its history, once.
    EXPECT_EQ(1, Contar(conv, "<Ana>: antes de salir\n")) << conv;
}

TEST_F(Sin_Perdidas, AfterAPartitionHealsEveryCopyHoldsEveryLineOnce)
{
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto")), carla(Red(), "c", Conf("Carla")),
        dani(Red(), "d", Conf("Dani"));
    std::vector<Copia *> todas = {&ana, &beto, &carla, &dani};
    for (Copia *c : todas)
        ASSERT_TRUE(c->Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto", "Carla", "Dani"}); }, 20000))
        << testing::PrintToString(ana.Peers());
    for (const char *x : {"a", "b"})
        for (const char *y : {"c", "d"})
            Cortar(x, y);
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}) && carla.Conectado_Con({"Dani"}); }, 15000))
        << testing::PrintToString(ana.Peers()) << testing::PrintToString(carla.Peers());
    std::vector<std::pair<std::string, std::string>> dichas;
    auto inicio = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() - inicio < 30s; i++) {
        for (auto [c, nick] : {std::pair{&ana, "Ana"}, std::pair{&dani, "Dani"}}) {
            std::string texto = std::string("cortados ") + std::to_string(i) + " " + nick;
            c->P().Decir(texto);
            dichas.push_back({nick, texto});
        }
        std::this_thread::sleep_for(3s);
    }
    for (const char *x : {"a", "b"})
        for (const char *y : {"c", "d"})
            Unir(x, y);
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto", "Carla", "Dani"}); }, 90000))
        << testing::PrintToString(ana.Peers());
    Todas_Una_Vez(todas, dichas, 20000);
}

// A copy killed right after it spoke, its last lines still waiting for the disk (another process
// holds its history file meanwhile), starts again cut off from the room and speaks before it can
// hear what the others hold of it: that line's number is not one the others already hold, so it
// reaches them once the cut heals, as does every line it said.
TEST_F(Sin_Perdidas, ACopyKilledBeforeItsLinesWereStoredNeverGivesTheirNumbersAgain)
{
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}) && beto.Conectado_Con({"Ana"}); }, 20000))
        << testing::PrintToString(ana.Peers());
    std::vector<std::pair<std::string, std::string>> dichas = {{"Ana", "guardada"}};
    ana.P().Decir("guardada");
    Todas_Una_Vez({&beto}, dichas);

    std::string fichero = ana.home.Ruta() + "/.local/share/parlox/historial.sqlite3";
    sqlite3 *otra = NULL;
    ASSERT_EQ(sqlite3_open_v2(fichero.c_str(), &otra, SQLITE_OPEN_READWRITE, NULL), SQLITE_OK) << fichero;
    ASSERT_EQ(sqlite3_exec(otra, "BEGIN EXCLUSIVE", NULL, NULL, NULL), SQLITE_OK) << sqlite3_errmsg(otra);
    for (int i = 1; i <= 3; i++) {
        dichas.push_back({"Ana", "sin guardar " + std::to_string(i)});
        ana.P().Decir(dichas.back().second);
    }
    bool llegaron = Hasta(
        [&] { return beto.P().Conversacion().find(Linea_De("Ana", "sin guardar 3")) != std::string::npos; }, 8000);
    kill(ana.P().Pid(), SIGKILL);
    EXPECT_EQ(ana.P().Esperar_Salida(), -2);
    sqlite3_exec(otra, "COMMIT", NULL, NULL, NULL);
    sqlite3_close(otra);
    ASSERT_TRUE(llegaron) << beto.P().Conversacion();

    Cortar("a", "b");
    ASSERT_TRUE(ana.Arrancar()) << ana.Salida();
    dichas.push_back({"Ana", "de vuelta"});
    ana.P().Decir("de vuelta");
    ASSERT_TRUE(Hasta([&] { return ana.P().Conversacion().find(Linea_De("Ana", "de vuelta")) != std::string::npos; },
                      5000))
        << ana.P().Conversacion();
    EXPECT_TRUE(ana.Conectado_Con({})) << "the cut did not hold: " << testing::PrintToString(ana.Peers());
    Unir("a", "b");
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}); }, 60000)) << testing::PrintToString(ana.Peers());
    Todas_Una_Vez({&ana, &beto}, dichas);
}

// A copy whose history another process holds at start begins with an id of its own and nothing
// held. Once the file opens, its earlier lines go on top. A line shows once all the same, whether
// the room served the day again before the file opened (those the block showed are not shown again
// among the earlier ones) or after (what the file holds is not asked for again).
TEST_F(Sin_Perdidas, AHistoryHeldByAnotherProcessAtStartShowsNoLineTwice)
{
    for (bool abre_antes_del_enlace : {false, true}) {
        SCOPED_TRACE(abre_antes_del_enlace ? "the file opens before the link" : "the file opens after the block");
        Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto"));
        ASSERT_TRUE(ana.Arrancar());
        ASSERT_TRUE(beto.Arrancar());
        ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}) && beto.Conectado_Con({"Ana"}); }, 20000))
            << testing::PrintToString(ana.Peers());
        std::vector<std::pair<std::string, std::string>> dichas = {{"Ana", "de ana antes"},
                                                                   {"Beto", "de beto antes"}};
        ana.P().Decir(dichas[0].second);
        beto.P().Decir(dichas[1].second);
        Todas_Una_Vez({&ana, &beto}, dichas);
        ASSERT_TRUE(beto.Salir());

        std::string fichero = beto.home.Ruta() + "/.local/share/parlox/historial.sqlite3";
        sqlite3 *otra = NULL;
        ASSERT_EQ(sqlite3_open_v2(fichero.c_str(), &otra, SQLITE_OPEN_READWRITE, NULL), SQLITE_OK) << fichero;
        // Exclusive locking keeps readers out too, as a copy migrating the file does.
        ASSERT_EQ(sqlite3_exec(otra, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE", NULL, NULL, NULL), SQLITE_OK)
            << sqlite3_errmsg(otra);
        auto Soltar = [&] {
            sqlite3_exec(otra, "COMMIT", NULL, NULL, NULL);
            sqlite3_close(otra);
            otra = NULL;
        };
        dichas.push_back({"Ana", "mientras beto no estaba"});
        ana.P().Decir(dichas.back().second);
        if (abre_antes_del_enlace)
            Cortar("a", "b");
        ASSERT_TRUE(beto.Arrancar());
        if (abre_antes_del_enlace) {
            // Past the wait for the file: the run goes on with an id of its own.
            std::this_thread::sleep_for(2s);
            Soltar();
            EXPECT_TRUE(Hasta([&] { return beto.P().Conversacion().find(SEPARADOR_ANTERIOR) != std::string::npos; },
                              15000))
                << beto.P().Conversacion();
            Unir("a", "b");
        } else {
            // Served while the file is held: the whole day, shown once in the block.
            bool servidas = Hasta(
                [&] { return beto.P().Conversacion().find(Linea_De("Ana", "de ana antes")) != std::string::npos; },
                20000);
            Soltar();
            ASSERT_TRUE(servidas) << beto.P().Conversacion();
        }
        if (otra != NULL)
            Soltar();
        // The file opened once what the link brought is in it.
        auto Guardada = [&](const std::string &texto) {
            sqlite3 *db = NULL;
            int n = 0;
            if (sqlite3_open_v2(fichero.c_str(), &db, SQLITE_OPEN_READONLY, NULL) == SQLITE_OK) {
                sqlite3_stmt *c = NULL;
                if (sqlite3_prepare_v2(db, "SELECT count(*) FROM lineas WHERE texto = ?", -1, &c, NULL) == SQLITE_OK) {
                    sqlite3_bind_text(c, 1, texto.c_str(), -1, SQLITE_TRANSIENT);
                    if (sqlite3_step(c) == SQLITE_ROW)
                        n = sqlite3_column_int(c, 0);
                }
                sqlite3_finalize(c);
            }
            sqlite3_close(db);
            return n > 0;
        };
        EXPECT_TRUE(Hasta([&] { return Guardada("mientras beto no estaba"); }, 60000)) << "the history never opened";
        Todas_Una_Vez({&beto}, dichas);
        if (abre_antes_del_enlace)
            EXPECT_NE(std::string::npos, beto.P().Conversacion().find("Mientras no estabas (1 l\u00ednea")) << beto.P().Conversacion();
        beto.P().Decir("otra vez aqui");
        dichas.push_back({"Beto", "otra vez aqui"});
        Todas_Una_Vez({&ana, &beto}, dichas);
        ASSERT_TRUE(beto.Salir());
        ASSERT_TRUE(ana.Salir());
    }
}

// A copy that goes to another key and comes back holds what it kept of the room: the others serve
// it only what was said while it was away, as one block under the header (older than what it said
// meanwhile), and nothing it showed before again.
TEST_F(Sin_Perdidas, BackToAKeyItHeldLinesOfACopyIsServedOnlyWhatItLacks)
{
    const std::string clave = "LLAVE \"Clave_dos_12\"\n";
    Copia ana(Red(), "a", Conf("Ana", clave)), beto(Red(), "b", Conf("Beto", clave));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}) && beto.Conectado_Con({"Ana"}); }, 20000))
        << testing::PrintToString(ana.Peers());
    std::vector<std::pair<std::string, std::string>> antes = {{"Ana", "de ana antes"}, {"Beto", "de beto antes"}},
                                                     mientras = {{"Beto", "mientras 1"}, {"Beto", "mientras 2"}};
    ana.P().Decir(antes[0].second);
    beto.P().Decir(antes[1].second);
    Todas_Una_Vez({&ana, &beto}, antes);

    ASSERT_TRUE(Poner_Clave(ana, "Clave_uno_12"));
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({}) && beto.Conectado_Con({}); }, 10000));
    for (const auto &[nick, texto] : mientras)
        beto.P().Decir(texto);
    // Said well after those (past the slack for live lines), so that they come back older than the
    // conversation: a block.
    ASSERT_TRUE(Hasta([&] { return beto.P().Conversacion().find("<Beto>: mientras 2") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::microseconds(HOLGURA_EN_VIVO_US) + 1s);
    ana.P().Decir("sola en la otra sala");
    ASSERT_TRUE(Poner_Clave(ana, "Clave_dos_12"));
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}); }, 30000)) << testing::PrintToString(ana.Peers());
    antes.insert(antes.end(), mientras.begin(), mientras.end());
    Todas_Una_Vez({&ana}, antes);
    std::string conv = ana.P().Conversacion();
    EXPECT_NE(std::string::npos, conv.find("Mientras no estabas (2 l\u00edneas)\n")) << conv;
    EXPECT_EQ(1, Contar(conv, "Mientras no estabas")) << conv;
}

TEST_F(Sin_Perdidas, AnAwayCopyIsListedAwayByTheOthersUntilItIsBack)
{
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(Hasta([&] { return beto.Conectado_Con({"Ana"}); }, 20000)) << testing::PrintToString(beto.Peers());
    ASSERT_TRUE(ana.P().Atspi({"menu", "Parlox", "Modos", "Fuera"}).Hecho());
    EXPECT_TRUE(Hasta([&] { return beto.Peers() == std::vector<std::string>{"Ana (fuera)\t" + ana.Ip()}; }, 5000))
        << testing::PrintToString(beto.Peers());
    ASSERT_TRUE(ana.P().Atspi({"menu", "Parlox", "Modos", "Normal"}).Hecho());
    EXPECT_TRUE(Hasta([&] { return beto.Peers() == std::vector<std::string>{"Ana\t" + ana.Ip()}; }, 5000))
        << testing::PrintToString(beto.Peers());
}

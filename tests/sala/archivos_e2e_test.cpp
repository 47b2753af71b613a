// Files in the room: real copies of the built program on test hosts offer files through the
// window, and others take them from "Transferencias"; what arrives is compared byte for byte.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <signal.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "archivo_guionizado.hpp"
#include "copia.hpp"
#include "entorno.hpp"
#include "programa.hpp"
#include "red_avahi.hpp"

using namespace std::chrono_literals;

static Red_Avahi &Red()
{
    static Red_Avahi red({"a", "b", "c"});
    return red;
}

class Archivos : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Red().Lista()) << "no se pudo montar la red de pruebas: " << Red().Error(); }
};

// `ruta` chosen in "Enviar archivo…" of `c` as a user does from the keyboard: the location line
// opened (Ctrl+L), the path put in it, then "Enviar".
static bool Ofrecer(Copia &c, const std::string &ruta, const std::string &solo_a = "")
{
    std::vector<unsigned long> antes = c.P().Ventanas_Visibles();
    if (!c.P().Atspi({"menu", "Parlox", "Acciones", "Enviar archivo\u2026"}).Hecho())
        return false;
    unsigned long dialogo = 0;
    Hasta([&] {
        for (unsigned long v : c.P().Ventanas_Visibles())
            if (std::find(antes.begin(), antes.end(), v) == antes.end())
                dialogo = v;
        return dialogo != 0;
    });
    if (dialogo == 0 || (!solo_a.empty() && !c.P().Pulsar("Enviar archivo", "Solo a " + solo_a)))
        return false;
    // The line shows once something is typed in it; what the typing missed, the text put in it
    // then replaces.
    Teclas_En(dialogo, "ctrl+l");
    std::this_thread::sleep_for(500ms);
    Ejecutar("timeout 60 xdotool type --clearmodifiers --window " + std::to_string(dialogo) + " " + Citar(ruta));
    bool escrito = c.P().Atspi({"escribir", "Enviar archivo", "rol=text", ruta}).Hecho();
    return escrito && c.P().Pulsar("Enviar archivo", "Enviar");
}

// Bytes no two tests share, and that no file of another run could match.
static std::string Contenido(std::size_t largo)
{
    std::mt19937_64 azar(std::random_device{}());
    std::string s(largo, '\0');
    for (char &c : s)
        c = (char)azar();
    return s;
}

// Where a copy saves what `remitente` sent: its download folder, in a folder per sender.
static std::string Recibido(Copia &c, const std::string &remitente, const std::string &nombre)
{
    return c.home.Ruta() + "/Descargas/" + remitente + "/" + nombre;
}

static bool Existe(const std::string &ruta) { return access(ruta.c_str(), F_OK) == 0; }

// Every copy's peer list holds all the others.
static bool Sala_Entera(const std::vector<std::pair<Copia *, std::string>> &copias)
{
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

static std::string Linea_Oferta(const std::string &nick, const std::string &nombre)
{
    return "<" + nick + "> ofrece \u00ab" + nombre + "\u00bb (";
}

// "Guardar" on the only row of "Transferencias" of `c`.
static bool Guardar(Copia &c)
{
    return c.P().Atspi({"menu", "Parlox", "Acciones", "Transferencias"}).Hecho() &&
           c.P().Pulsar("Transferencias", "Guardar");
}

// Slows what leaves `host` to `kbit` kbit/s (0: as fast as it goes again).
static void Frenar(const std::string &host, int kbit)
{
    Ejecutar(Red().En(host) + "tc qdisc del dev veth0 root 2>/dev/null");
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
    std::string bytes = Contenido(5 * 1024 * 1024 + 12345);
    Escribir_Fichero(ana.trabajo.Fichero("informe.pdf"), bytes);
    ASSERT_TRUE(Ofrecer(ana, ana.trabajo.Fichero("informe.pdf")));
    for (Copia *c : {&beto, &carla})
        ASSERT_TRUE(Hasta([&] { return c->P().Conversacion().find(Linea_Oferta("Ana", "informe.pdf")) != std::string::npos; },
                          10000))
            << c->host << ":\n" << c->P().Conversacion();
    for (Copia *c : {&beto, &carla})
        ASSERT_TRUE(Guardar(*c)) << c->host;
    for (Copia *c : {&beto, &carla}) {
        std::string ruta = Recibido(*c, "Ana", "informe.pdf");
        EXPECT_TRUE(Hasta([&] { return Existe(ruta); }, 30000)) << ruta << "\n" << c->Salida();
        EXPECT_TRUE(Leer_Fichero(ruta) == bytes) << ruta;
        EXPECT_FALSE(Existe(ruta + ".part"));
    }
}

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
    ASSERT_TRUE(Guardar(beto));
    std::string ruta = Recibido(beto, "Ana", "grande.bin");
    ASSERT_TRUE(Hasta([&] { return Existe(ruta + ".part"); }, 10000)) << beto.Salida();
    std::this_thread::sleep_for(2s);
    kill(beto.P().Pid(), SIGKILL);
    ASSERT_EQ(beto.P().Esperar_Salida(), -2);
    ASSERT_FALSE(Existe(ruta)) << "the file came whole before the kill";
    Frenar("a", 0);
    ASSERT_TRUE(beto.Arrancar());
    EXPECT_TRUE(Hasta([&] { return Existe(ruta); }, 30000)) << beto.Salida();
    EXPECT_TRUE(Leer_Fichero(ruta) == bytes);
    EXPECT_FALSE(Existe(ruta + ".part"));
}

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
    ASSERT_TRUE(Guardar(beto));
    std::string ruta = Recibido(beto, "Ana", "acta.txt");
    EXPECT_TRUE(Hasta([&] { return Existe(ruta); }, 20000)) << beto.Salida();
    EXPECT_TRUE(Leer_Fichero(ruta) == bytes);
}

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
    ASSERT_TRUE(Guardar(beto));
    ASSERT_TRUE(Hasta([&] { return Existe(Recibido(beto, "Ana", "lento.bin") + ".part"); }, 10000));
    beto.P().Teclas("ctrl+q");
    Respuesta_Atspi pregunta = beto.P().Atspi({"textos", "rol=alert"});
    EXPECT_TRUE(pregunta.Hecho());
    EXPECT_NE(std::string::npos, pregunta.salida.find("Hay transferencias en curso. \u00bfSalir de todos modos?"))
        << pregunta.salida;
    EXPECT_TRUE(beto.P().Vivo());
    Frenar("a", 0);
}

// The ids of the offers a copy made, from its history.
static std::vector<std::string> Ofertas_Propias(Copia &c)
{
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
    EXPECT_EQ(ESTADO_NO_PARA_TI, Pedir_Archivo(Red(), "c", ana.Ip(), id, ARCHIVO_MANIFIESTO, 0, 10, &bytes));
    std::uint8_t otro[16] = {1};
    EXPECT_EQ(ESTADO_SIN_OFERTA, Pedir_Archivo(Red(), "c", ana.Ip(), otro, 0, 0, 1000, &bytes));

    ASSERT_TRUE(Guardar(beto));
    std::string ruta = Recibido(beto, "Ana", "secreto.txt");
    EXPECT_TRUE(Hasta([&] { return Existe(ruta); }, 20000)) << beto.Salida();
    EXPECT_TRUE(Leer_Fichero(ruta) == secreto);
}

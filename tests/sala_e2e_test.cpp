// One room: real copies of the built program on test hosts (each with its own avahi-daemon) join
// every copy with the same key by themselves, once each, and every typed line reaches everyone
// once. Their windows are read and driven over the accessibility bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "configuracion.hpp"
#include "copia.hpp"
#include "descubrimiento_pruebas.hpp"
#include "entorno.hpp"
#include "programa.hpp"
#include "red_avahi.hpp"
#include "sala.hpp"
#include "sonda.hpp"

using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

// Hosts a to d with their daemons; h has none and sends raw announcements.
static Red_Avahi &Red()
{
    static Red_Avahi red({"a", "b", "c", "d", "-h"});
    return red;
}

class Sala : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Red().Lista()) << "no se pudo montar la red de pruebas: " << Red().Error(); }
};

static std::string Conf(const std::string &nick, const std::string &resto = "")
{
    return "NOMBRE \"" + nick + "\"\n" + resto;
}

// Established TCP connections with port 64000 at one end, on a host.
static int Conexiones(const std::string &host)
{
    int n = 0;
    for (const std::string &l : Lineas(Ejecutar(Red().En(host) + "ss -Htn state established")))
        n += l.find(":64000 ") != std::string::npos || (l.size() >= 6 && l.compare(l.size() - 6, 6, ":64000") == 0);
    return n;
}

// `linea` said by `quien` shows exactly once in `en`. A line said after it by the same copy, shown
// first, is the sign that no second copy of it is still on its way.
static void Una_Vez(Copia &quien, const std::string &nick, const std::string &linea, std::vector<Copia *> en)
{
    for (Copia *c : en)
        ASSERT_TRUE(Hasta([&] { return c->P().Conversacion().find("<" + nick + ">: " + linea) != std::string::npos; },
                          8000))
            << nick << " -> " << c->host << ": " << c->P().Conversacion();
    std::string despues = linea + " (y otra)";
    quien.P().Decir(despues);
    for (Copia *c : en) {
        ASSERT_TRUE(Hasta([&] { return c->P().Conversacion().find("<" + nick + ">: " + despues) != std::string::npos; },
                          8000));
        EXPECT_EQ(Contar(c->P().Conversacion(), "<" + nick + ">: " + linea + "\n"), 1)
            << "in " << c->host << ":\n" << c->P().Conversacion();
    }
}

TEST_F(Sala, ThreeCopiesJoinWithNoClickAndALineTypedInEachShowsOnceInTheOthers)
{
    // A second copy on Ana's host cannot listen ("Invitado"): it stays out of the room.
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto")), carla(Red(), "c", Conf("Carla")),
        invitado(Red(), "a", Conf("Segunda"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(invitado.Arrancar());
    ASSERT_TRUE(invitado.Sale("Fallo enlazando el socket de escucha\n"));
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(carla.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto", "Carla"}); }, 20000)) << testing::PrintToString(ana.Peers());
    ASSERT_TRUE(Hasta([&] { return beto.Conectado_Con({"Ana", "Carla"}); }, 10000)) << testing::PrintToString(beto.Peers());
    ASSERT_TRUE(Hasta([&] { return carla.Conectado_Con({"Ana", "Beto"}); }, 10000)) << testing::PrintToString(carla.Peers());
    EXPECT_TRUE(Capturar_Pantalla("sala-tres-copias"));
    EXPECT_TRUE(invitado.Conectado_Con({})) << testing::PrintToString(invitado.Peers());
    EXPECT_EQ(invitado.Salida().find("Conexion con"), std::string::npos) << invitado.Salida();
    EXPECT_EQ(invitado.Salida().find("Fallo conectando"), std::string::npos) << invitado.Salida();

    ana.P().Decir("hola de Ana");
    beto.P().Decir("hola de Beto");
    carla.P().Decir("hola de Carla");
    Una_Vez(ana, "Ana", "hola de Ana", {&beto, &carla});
    Una_Vez(beto, "Beto", "hola de Beto", {&ana, &carla});
    Una_Vez(carla, "Carla", "hola de Carla", {&ana, &beto});
    // One connection between each two: two at each host, each announced once.
    for (Copia *c : {&ana, &beto, &carla}) {
        EXPECT_EQ(Conexiones(c->host), 2) << c->host;
        EXPECT_EQ(Contar(c->Salida(), " establecida\n"), 2) << c->Salida();
        EXPECT_EQ(Contar(c->P().Conversacion(), "Conectado con "), 2) << c->P().Conversacion();
    }

    // Beto quits: the other two drop it and still talk.
    ASSERT_TRUE(beto.Salir());
    EXPECT_TRUE(Hasta([&] { return ana.Conectado_Con({"Carla"}) && carla.Conectado_Con({"Ana"}); }, 8000));
    EXPECT_TRUE(ana.Sale("Fallo o cierre de conexion de Beto\n"));
    ana.P().Decir("seguimos");
    Una_Vez(ana, "Ana", "seguimos", {&carla});

    // It starts again (same settings): it joins again, and the room is whole.
    ASSERT_TRUE(beto.Arrancar());
    EXPECT_TRUE(Hasta([&] { return beto.Conectado_Con({"Ana", "Carla"}); }, 20000)) << testing::PrintToString(beto.Peers());
    EXPECT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto", "Carla"}) && carla.Conectado_Con({"Ana", "Beto"}); }, 10000));
    beto.P().Decir("he vuelto");
    Una_Vez(beto, "Beto", "he vuelto", {&ana, &carla});
}

// Ana's host has a second address; the others may know it under either. Still one connection each.
TEST_F(Sala, AHostWithTwoAddressesIsJoinedOnce)
{
    std::string ns = Red().Namespace("a");
    int estado = -1;
    Ejecutar("ip -n " + ns + " addr add 10.77.0.250/24 dev veth0 2>&1", &estado);
    ASSERT_EQ(estado, 0) << "no second address for host a";
    struct Quitar {
        std::string ns;
        ~Quitar() { Ejecutar("ip -n " + ns + " addr del 10.77.0.250/24 dev veth0 2>/dev/null"); }
    } quitar{ns};
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto")), carla(Red(), "c", Conf("Carla"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(carla.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto", "Carla"}); }, 20000)) << testing::PrintToString(ana.Peers());
    ASSERT_TRUE(Hasta([&] { return beto.Conectado_Con({"Ana", "Carla"}); }, 10000)) << testing::PrintToString(beto.Peers());
    ASSERT_TRUE(Hasta([&] { return carla.Conectado_Con({"Ana", "Beto"}); }, 10000)) << testing::PrintToString(carla.Peers());
    ana.P().Decir("desde dos direcciones");
    beto.P().Decir("hola Ana");
    Una_Vez(ana, "Ana", "desde dos direcciones", {&beto, &carla});
    Una_Vez(beto, "Beto", "hola Ana", {&ana, &carla});
    for (Copia *c : {&ana, &beto, &carla}) {
        EXPECT_EQ(Conexiones(c->host), 2) << c->host;
        EXPECT_EQ(Contar(c->P().Conversacion(), "Conectado con "), 2) << c->P().Conversacion();
        EXPECT_EQ(Contar(c->P().Conversacion(), "Perdida conexion con "), 0) << c->P().Conversacion();
    }
}

TEST_F(Sala, TwoCopiesStartedAtTheSameInstantKeepOneConnection)
{
    for (int vez = 0; vez < 20; vez++) {
        SCOPED_TRACE(vez);
        std::string n = std::to_string(vez);
        Copia ana(Red(), "a", Conf("Ana" + n)), beto(Red(), "b", Conf("Beto" + n));
        ana.Lanzar();
        beto.Lanzar();
        ASSERT_TRUE(ana.Esperar());
        ASSERT_TRUE(beto.Esperar());
        ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto" + n}) && beto.Conectado_Con({"Ana" + n}); }, 20000))
            << testing::PrintToString(ana.Peers()) << testing::PrintToString(beto.Peers());
        ana.P().Decir("uno");
        beto.P().Decir("dos");
        Una_Vez(ana, "Ana" + n, "uno", {&beto});
        Una_Vez(beto, "Beto" + n, "dos", {&ana});
        EXPECT_EQ(Conexiones("a"), 1);
        EXPECT_EQ(Contar(ana.Salida(), " establecida\n"), 1) << ana.Salida();
        EXPECT_EQ(Contar(beto.Salida(), " establecida\n"), 1) << beto.Salida();
        EXPECT_EQ(Contar(ana.P().Conversacion(), "Conectado con "), 1) << ana.P().Conversacion();
        EXPECT_EQ(Contar(beto.P().Conversacion(), "Conectado con "), 1) << beto.P().Conversacion();
        ASSERT_TRUE(ana.Salir());
        ASSERT_TRUE(beto.Salir());
    }
}

TEST_F(Sala, WithJoiningOffOrAnotherKeyNobodyIsJoinedAndTheContactBookWorksAsEver)
{
    Copia ana(Red(), "a", Conf("Ana", "UNIRSE 0\n")), beto(Red(), "b", Conf("Beto", "UNIRSE 0\n")),
        carla(Red(), "c", Conf("Carla")), otra(Red(), "d", Conf("Otra", "LLAVE \"OtraLlave_99\"\n"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(otra.Arrancar());
    ASSERT_TRUE(carla.Arrancar());
    // Carla joins the two (a copy with joining off still takes a connection, as ever), and that took
    // longer than Ana and Beto needed to see each other.
    ASSERT_TRUE(Hasta([&] { return carla.Conectado_Con({"Ana", "Beto"}); }, 20000))
        << testing::PrintToString(carla.Peers());
    ASSERT_TRUE(ana.Abrir_Agenda());
    ASSERT_TRUE(Hasta([&] { return ana.Agenda() == std::vector<std::string>{"Beto (en la red)\t" + beto.Ip()}; }, 5000))
        << testing::PrintToString(ana.Agenda());
    EXPECT_TRUE(ana.Conectado_Con({"Carla"})) << testing::PrintToString(ana.Peers());
    EXPECT_TRUE(beto.Conectado_Con({"Carla"})) << testing::PrintToString(beto.Peers());
    EXPECT_TRUE(otra.Conectado_Con({}));
    EXPECT_TRUE(otra.P().Atspi({"esperar", "Parlox"}).Hecho()) << "the other key's copy is not answering";
    for (Copia *c : {&ana, &beto, &carla})
        EXPECT_EQ(c->Salida().find("Llave incorrecta"), std::string::npos) << c->Salida();
    EXPECT_EQ(otra.Salida().find("Conexion con"), std::string::npos) << otra.Salida();
    EXPECT_EQ(otra.Salida().find("Llave incorrecta"), std::string::npos) << otra.Salida();

    // By hand, as today.
    ASSERT_TRUE(ana.P().Atspi({"elegir", "Agenda", "Contactos", "Beto (en la red)"}).Hecho());
    ASSERT_TRUE(ana.P().Pulsar("Agenda", "Conectar"));
    EXPECT_TRUE(ana.Sale("Conexion con Beto establecida\n")) << ana.Salida();
    EXPECT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto", "Carla"}) && beto.Conectado_Con({"Ana", "Carla"}); }, 5000));
    EXPECT_TRUE(ana.P().Atspi({"esperar-cierre", "Agenda"}).Hecho());

    ASSERT_TRUE(ana.Salir());
    EXPECT_EQ(Leer_Fichero(ana.home.Fichero(".parlox.conf")), "NOMBRE \"Ana\"\nTIMEOUT_IN 200\nTIMEOUT_OUT 200\nUNIRSE 0\n");
    ASSERT_TRUE(carla.Salir());
    EXPECT_EQ(Leer_Fichero(carla.home.Fichero(".parlox.conf")), "NOMBRE \"Carla\"\nTIMEOUT_IN 200\nTIMEOUT_OUT 200\n");
}

// ---- Private links ----

// What crosses a host's wire on port 64000, captured from before the copies start until stopped.
class Captura {
public:
    explicit Captura(const std::string &host)
    {
        pid = Ejecutar(Red().En(host) + "tcpdump -i any --immediate-mode -U -s 0 -w '" + dir.Fichero("cable.pcap") +
                       "' tcp port 64000 >'" + dir.Fichero("tcpdump.txt") + "' 2>&1 & echo $!");
        // tcpdump says it listens once it does.
        Hasta([&] { return Leer_Fichero(dir.Fichero("tcpdump.txt")).find("listening on") != std::string::npos; },
              5000);
    }
    // Everything captured, once tcpdump has written it out and ended.
    std::string Parar()
    {
        Ejecutar("kill -INT " + pid + "; while kill -0 " + pid + " 2>/dev/null; do sleep 0.05; done");
        return Leer_Fichero(dir.Fichero("cable.pcap"));
    }
    bool Escuchaba() { return Leer_Fichero(dir.Fichero("tcpdump.txt")).find("listening on") != std::string::npos; }

private:
    Directorio_Temporal dir;
    std::string pid;
};

TEST_F(Sala, ACaptureOfTwoCopiesChattingHoldsNeitherTheTextNorTheKey)
{
    const std::string llave = "Clave_Cap_77";
    Captura cable("a");
    ASSERT_TRUE(cable.Escuchaba()) << "tcpdump did not start on host a";
    Copia ana(Red(), "a", Conf("Ana", "LLAVE \"" + llave + "\"\n")), beto(Red(), "b", Conf("Beto", "LLAVE \"" + llave + "\"\n"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Peers().size() == 1 && beto.Peers().size() == 1; }, 20000))
        << testing::PrintToString(ana.Peers());
    // Listed unmarked: the links run inside TLS.
    EXPECT_TRUE(ana.Conectado_Con({"Beto"}) && beto.Conectado_Con({"Ana"}))
        << testing::PrintToString(ana.Peers()) << testing::PrintToString(beto.Peers());
    ana.P().Decir("secreto de Ana");
    beto.P().Decir("secreto de Beto");
    ASSERT_TRUE(Hasta([&] { return beto.P().Conversacion().find("<Ana>: secreto de Ana") != std::string::npos; }, 8000));
    ASSERT_TRUE(Hasta([&] { return ana.P().Conversacion().find("<Beto>: secreto de Beto") != std::string::npos; }, 8000));
    std::string capturado = cable.Parar();
    // The links did cross this wire: the key exchange and the texts are in there, only unreadable.
    EXPECT_GT(capturado.size(), 2000u);
    for (const std::string &secreto : {std::string("secreto de"), llave, std::string("Beto")})
        EXPECT_EQ(capturado.find(secreto), std::string::npos) << "\"" << secreto << "\" crossed the wire in the clear";
}

// Copies with different keys: neither connects to the other, whichever calls from its contact
// book, and both ends say why.
TEST_F(Sala, CopiesWithDifferentKeysNeverConnectEitherWay)
{
    Copia ana(Red(), "a", Conf("Ana", "CONTACTO \"Beto\" " + Red().Ip("b") + "\nLLAVE \"Llave_de_Ana\"\n")),
        beto(Red(), "b", Conf("Beto", "CONTACTO \"Ana\" " + Red().Ip("a") + "\nLLAVE \"LlaveDeBeto1\"\n"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    for (auto [llama, llamada, nick] : {std::tuple{&ana, &beto, "Beto"}, std::tuple{&beto, &ana, "Ana"}}) {
        SCOPED_TRACE(llama->host + " calls " + llamada->host);
        ASSERT_TRUE(llama->Abrir_Agenda());
        ASSERT_TRUE(llama->P().Atspi({"elegir", "Agenda", "Contactos", nick}).Hecho());
        ASSERT_TRUE(llama->P().Pulsar("Agenda", "Conectar"));
        EXPECT_TRUE(llama->Sale("Llave incorrecta: la conexion con " + llamada->Ip() + " no se pudo cifrar\n", 10000))
            << llama->Salida();
        EXPECT_TRUE(llamada->Sale("Llave incorrecta: la conexion con " + llama->Ip() + " no se pudo cifrar\n", 10000))
            << llamada->Salida();
    }
    EXPECT_TRUE(ana.Conectado_Con({})) << testing::PrintToString(ana.Peers());
    EXPECT_TRUE(beto.Conectado_Con({})) << testing::PrintToString(beto.Peers());
    for (Copia *c : {&ana, &beto})
        EXPECT_EQ(c->Salida().find("Conexion con"), std::string::npos) << c->Salida();
}

// ---- A hostile announcer ----

// Sends raw answers from host h (see anunciante_hostil.py); each line one service as JSON.
static bool Anunciar_Crudo(const std::string &lineas)
{
    Directorio_Temporal dir;
    std::string fichero = dir.Fichero("anuncios.json");
    Escribir_Fichero(fichero, lineas);
    std::string salida = Ejecutar(Red().En("h") + "python3 '" + std::string(PARLOX_FUENTES) +
                                  "/tests/entorno/anunciante_hostil.py' < '" + fichero + "' 2>&1");
    return !salida.empty() && salida.find_first_not_of("0123456789") == std::string::npos;
}

// Failed calls in a copy's output, by address.
static std::map<std::string, int> Llamadas_Fallidas(const std::string &salida)
{
    std::map<std::string, int> cuenta;
    static const std::regex fallo("Fallo conectando con (10\\.77\\.0\\.[0-9]+)\n");
    for (auto it = std::sregex_iterator(salida.begin(), salida.end(), fallo); it != std::sregex_iterator(); ++it)
        cuenta[(*it)[1]]++;
    return cuenta;
}

// Connections this host is still trying to set up.
static int Llamadas_En_Curso(const std::string &host)
{
    return (int)Lineas(Ejecutar(Red().En(host) + "ss -Htn state syn-sent")).size();
}

TEST_F(Sala, AHostileAnnouncerWith200AddressesIsCalledOnlyOnTheBackOffAndARealCopyStillJoins)
{
    char huella[LONG_HUELLA + 1];
    Huella_Llave(LLAVE_HANDSHAKE, huella);
    // Addresses on the test network where nobody is: each call waits for its time-out.
    std::string lineas;
    for (int i = 0; i < 200; i++) {
        std::string n = std::to_string(i);
        lineas += "{\"nombre\": \"" + Hex("Hostil " + n) + "\", \"txt\": [\"" + Hex("v=1.0.1") + "\", \"" +
                  Hex(std::string("k=") + huella) + "\"], \"host\": \"hostil-" + n +
                  "\", \"ttl\": 600, \"a\": \"10.77.0." + std::to_string(40 + i) + "\"}\n";
    }
    // The real copy is there first: the found tables hold 100 copies, and a flood that came first
    // would leave it no room to be seen at all.
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}); }, 20000));
    ASSERT_TRUE(Anunciar_Crudo(lineas));
    ASSERT_TRUE(ana.Sale("Fallo conectando con 10.77.0.", 15000)) << "the announced addresses are never called";
    auto inicio = Reloj::now();

    // 30 s of it; in the middle the link with the real copy is cut by hand, and it must come back.
    // Calls under way are sampled all along.
    int en_curso_max = 0;
    bool cortado = false;
    while (Reloj::now() - inicio < 30s) {
        en_curso_max = std::max(en_curso_max, Llamadas_En_Curso("a"));
        if (!cortado && Reloj::now() - inicio > 10s) {
            ASSERT_TRUE(ana.P().Atspi({"elegir", "Parlox", "Peers conectados", "Beto"}).Hecho());
            ASSERT_TRUE(ana.P().Pulsar("Parlox", "Eliminar peer"));
            cortado = true;
        }
        std::this_thread::sleep_for(50ms);
    }
    std::map<std::string, int> llamadas = Llamadas_Fallidas(ana.Salida());
    int por_direccion_max = 0;
    for (const auto &[ip, n] : llamadas)
        por_direccion_max = std::max(por_direccion_max, n);
    printf("%zu direcciones llamadas, como mucho %d veces cada una en 30 s; %d llamadas en curso a la vez\n",
           llamadas.size(), por_direccion_max, en_curso_max);
    EXPECT_GE(llamadas.size(), 20u) << "it saw few of them: nothing shown";
    EXPECT_LE(llamadas.size(), (size_t)MAX_ENCONTRADOS);
    // From the first call on: 0, 2, 6, 14 and 30 s, then every minute.
    EXPECT_LE(por_direccion_max, 5);
    EXPECT_LE(en_curso_max, SALA_MAX_INTENTOS);

    // The real copy joined again, and the ticks kept coming: lines go both ways.
    EXPECT_TRUE(beto.Sale("Fallo o cierre de conexion de Ana\n")) << beto.Salida();
    EXPECT_EQ(Contar(beto.Salida(), "Conexion con Ana establecida\n"), 2) << beto.Salida();
    EXPECT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}) && beto.Conectado_Con({"Ana"}); }, 10000))
        << testing::PrintToString(ana.Peers());
    ana.P().Decir("sigo aqui");
    beto.P().Decir("y yo");
    Una_Vez(ana, "Ana", "sigo aqui", {&beto});
    Una_Vez(beto, "Beto", "y yo", {&ana});
    EXPECT_TRUE(ana.P().Vivo());

    // Goodbyes, so the next test's copies do not find them.
    std::string adios;
    for (int i = 0; i < 200; i++) {
        std::string n = std::to_string(i);
        adios += "{\"nombre\": \"" + Hex("Hostil " + n) + "\", \"txt\": [], \"host\": \"hostil-" + n +
                 "\", \"ttl\": 0, \"a\": \"10.77.0." + std::to_string(40 + i) + "\"}\n";
    }
    Anunciar_Crudo(adios);
}

// ---- Time-outs ----

TEST_F(Sala, ALongTimeOutOutAndAShortTimeOutInConnectEveryTime)
{
    // Joining off, so each connection is the one made here, from Ana to Beto.
    Copia ana(Red(), "a", Conf("Ana", "TIMEOUT_OUT 400\nUNIRSE 0\n")),
        beto(Red(), "b", Conf("Beto", "TIMEOUT_IN 50\nUNIRSE 0\n"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    for (int vez = 1; vez <= 5; vez++) {
        SCOPED_TRACE(vez);
        ASSERT_TRUE(ana.Abrir_Agenda());
        ASSERT_TRUE(Hasta([&] { return ana.P().Atspi({"elegir", "Agenda", "Contactos", "Beto (en la red)"}).Hecho(); },
                          10000));
        ASSERT_TRUE(ana.P().Pulsar("Agenda", "Conectar"));
        ASSERT_TRUE(Hasta([&] { return Contar(beto.Salida(), "Conexion con Ana establecida\n") == vez; }, 5000))
            << beto.Salida();
        // Ana, the caller, records the link one step after Beto: Beto's nick is the last thing to come.
        EXPECT_TRUE(Hasta([&] { return Contar(ana.Salida(), "Conexion con Beto establecida\n") == vez; }, 5000))
            << ana.Salida();
        ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}); }, 3000));
        // Dropped by hand; Beto sees it go.
        ASSERT_TRUE(ana.P().Atspi({"elegir", "Parlox", "Peers conectados", "Beto"}).Hecho());
        ASSERT_TRUE(ana.P().Pulsar("Parlox", "Eliminar peer"));
        ASSERT_TRUE(Hasta([&] { return Contar(beto.Salida(), "Fallo o cierre de conexion de Ana\n") == vez; }, 5000));
    }
    EXPECT_EQ(ana.Salida().find("Fallo"), std::string::npos) << ana.Salida();
    EXPECT_EQ(beto.Salida().find("Llave incorrecta"), std::string::npos) << beto.Salida();
}

// ---- A new group key ----

// Sets the group key in a copy's Preferencias, as a user would, and accepts it.
static bool Poner_Clave(Copia &c, const std::string &clave)
{
    return c.P().Pulsar("Parlox", "Preferencias") && c.P().Atspi({"esperar", "Preferencias"}).Hecho() &&
           c.P().Atspi({"escribir", "Preferencias", "Clave del grupo", clave}).Hecho() &&
           c.P().Pulsar("Preferencias", "Aceptar") && c.P().Atspi({"esperar-cierre", "Preferencias"}).Hecho();
}

// A copy that takes a new key leaves the room at once, both ends of each link closing, and is not
// joined again by the copies of the old key; a copy given the same key joins it again. The key is
// in the settings file at the end.
TEST_F(Sala, ANewKeyClosesTheLinksMadeUnderTheOldOneAndTheCopiesWithTheNewKeyJoin)
{
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto")), carla(Red(), "c", Conf("Carla", "LLAVE \"Clave_nueva1\"\n"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}) && beto.Conectado_Con({"Ana"}); }, 20000))
        << testing::PrintToString(ana.Peers());

    ASSERT_TRUE(Poner_Clave(ana, "Clave_nueva1"));
    EXPECT_TRUE(ana.Sale("Conexion con Beto cerrada: clave del grupo cambiada\n")) << ana.Salida();
    EXPECT_TRUE(beto.Sale("Fallo o cierre de conexion de Ana\n")) << beto.Salida();
    EXPECT_TRUE(Hasta([&] { return ana.Conectado_Con({}) && beto.Conectado_Con({}); }, 5000));
    EXPECT_EQ(Conexiones("a"), 0);

    // Carla, of the new key, joins Ana: Ana's room runs under the new key, and that took longer
    // than Beto's room would have needed to call Ana again.
    ASSERT_TRUE(carla.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Carla"}) && carla.Conectado_Con({"Ana"}); }, 20000))
        << testing::PrintToString(ana.Peers());
    EXPECT_TRUE(beto.Conectado_Con({})) << testing::PrintToString(beto.Peers());
    EXPECT_EQ(Contar(beto.Salida(), "Conexion con Ana establecida\n"), 1) << beto.Salida();
    EXPECT_EQ(Contar(ana.Salida(), "Conexion con Beto establecida\n"), 1) << ana.Salida();

    // Beto takes the new key too: the three are one room again.
    ASSERT_TRUE(Poner_Clave(beto, "Clave_nueva1"));
    EXPECT_TRUE(Hasta([&] { return beto.Conectado_Con({"Ana", "Carla"}); }, 20000)) << testing::PrintToString(beto.Peers());
    EXPECT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto", "Carla"}) && carla.Conectado_Con({"Ana", "Beto"}); }, 10000));
    beto.P().Decir("con la clave nueva");
    Una_Vez(beto, "Beto", "con la clave nueva", {&ana, &carla});

    ASSERT_TRUE(ana.Salir());
    EXPECT_EQ(Leer_Fichero(ana.home.Fichero(".parlox.conf")),
              "NOMBRE \"Ana\"\nTIMEOUT_IN 200\nTIMEOUT_OUT 200\nLLAVE \"Clave_nueva1\"\n");
}

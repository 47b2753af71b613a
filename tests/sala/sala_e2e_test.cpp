// One room: real copies of the built program on test hosts (each with its own avahi-daemon) join
// every copy with the same key by themselves, once each, and every typed line reaches everyone
// once. Their windows are read and driven over the accessibility bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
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
#include "encontrados.hpp"
#include "entorno.hpp"
#include "programa.hpp"
#include "red_avahi.hpp"
#include "sala.hpp"
#include "sonda.hpp"
#include "tramas.hpp"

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

// Established TCP connections with port 64000 at one end, on a host.
static int Conexiones(const std::string &host)
{
    int n = 0;
    for (const std::string &l : Lineas(Ejecutar(Red().En(host) + "ss -Htn state established")))
        n += l.find(":64000 ") != std::string::npos || (l.size() >= 6 && l.compare(l.size() - 6, 6, ":64000") == 0);
    return n;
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

// Ana's host has a second address; the others may know it under either, or under the second alone
// while she calls from the first (there each of Ana and Beto would take itself for the lower
// address). Still one connection each, shown once.
TEST_F(Sala, AHostWithTwoAddressesIsJoinedOnce)
{
    const struct {
        const char *como;
        bool interfaz_propia;
    } casos[] = {
        {"both addresses announced", false},
        {"only the address she does not call from announced", true},
    };
    for (const auto &caso : casos) {
        SCOPED_TRACE(caso.como);
        ASSERT_TRUE(Red().Segunda_Direccion("a", "10.77.0.250", caso.interfaz_propia)) << "no second address for host a";
        struct Quitar {
            ~Quitar() { Red().Quitar_Segunda_Direccion("a", "10.77.0.250"); }
        } quitar;
        Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto")), carla(Red(), "c", Conf("Carla"));
        // Started together: each finds the others while its own call may still be under way.
        ana.Lanzar();
        beto.Lanzar();
        carla.Lanzar();
        ASSERT_TRUE(ana.Esperar());
        ASSERT_TRUE(beto.Esperar());
        ASSERT_TRUE(carla.Esperar());
        ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto", "Carla"}); }, 20000)) << testing::PrintToString(ana.Peers());
        ASSERT_TRUE(Hasta([&] { return beto.Conectado_Con({"Ana", "Carla"}); }, 10000)) << testing::PrintToString(beto.Peers());
        ASSERT_TRUE(Hasta([&] { return carla.Conectado_Con({"Ana", "Beto"}); }, 10000)) << testing::PrintToString(carla.Peers());
        if (caso.interfaz_propia) {
            std::vector<std::string> resueltos = Red().Resueltos("b");
            EXPECT_TRUE(std::any_of(resueltos.begin(), resueltos.end(), [](const std::string &r) { return r.find("10.77.0.250") != std::string::npos; }) &&
                        std::none_of(resueltos.begin(), resueltos.end(), [](const std::string &r) { return r.find(";10.77.0.1;") != std::string::npos; }))
                << "Beto should know Ana by the second address alone: " << testing::PrintToString(resueltos);
        }
        ana.P().Decir("desde dos direcciones");
        beto.P().Decir("hola Ana");
        Una_Vez(ana, "Ana", "desde dos direcciones", {&beto, &carla});
        Una_Vez(beto, "Beto", "hola Ana", {&ana, &carla});
        for (Copia *c : {&ana, &beto, &carla}) {
            EXPECT_EQ(Conexiones(c->host), 2) << c->host;
            EXPECT_EQ(Contar(c->P().Conversacion(), "Conectado con "), 2) << c->P().Conversacion();
            EXPECT_EQ(Contar(c->P().Conversacion(), "Perdida conexion con "), 0) << c->P().Conversacion();
        }
        if (caso.interfaz_propia) {
            // Beto closes Ana's link. She calls back from the address he does not know her by, and
            // he turns her away there too.
            ASSERT_TRUE(beto.P().Atspi({"elegir", "Parlox", "Peers conectados", "Ana"}).Hecho());
            ASSERT_TRUE(beto.P().Pulsar("Parlox", "Eliminar peer"));
            EXPECT_TRUE(beto.Sale("Conexion con " + ana.Ip() + " rechazada: el usuario la cerro\n", 10000)) << beto.Salida();
            EXPECT_TRUE(beto.Conectado_Con({"Carla"})) << testing::PrintToString(beto.Peers());
        }
        for (Copia *c : {&ana, &beto, &carla})
            ASSERT_TRUE(c->Salir());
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
    // What has been written so far (packet by packet: -U), tcpdump still running.
    std::string Hasta_Ahora() { return Leer_Fichero(dir.Fichero("cable.pcap")); }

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
    // TLS 1.3 application-data records as long as one line each in its frame: the frame, the
    // content type and a 16-byte tag. None has crossed before the lines are typed.
    auto Registro_De = [](const char *nick, const char *texto) {
        Linea_Trama l = {};
        l.secuencia = 1;
        g_strlcpy(l.nick, nick, sizeof l.nick);
        g_strlcpy(l.texto, texto, sizeof l.texto);
        std::uint8_t area[256];
        std::size_t largo = Trama_Linea(&l, area, sizeof area) + 1 + 16;
        return std::string("\x17\x03\x03", 3) + (char)(largo >> 8) + (char)(largo & 0xff);
    };
    const std::string registro_ana = Registro_De("Ana", "secreto de Ana"),
                      registro_beto = Registro_De("Beto", "secreto de Beto");
    std::this_thread::sleep_for(1s);
    std::string antes = cable.Hasta_Ahora();
    EXPECT_EQ(Contar(antes, registro_ana) + Contar(antes, registro_beto), 0) << "records of a line before any line";
    ana.P().Decir("secreto de Ana");
    beto.P().Decir("secreto de Beto");
    ASSERT_TRUE(Hasta([&] { return beto.P().Conversacion().find("<Ana>: secreto de Ana") != std::string::npos; }, 8000));
    ASSERT_TRUE(Hasta([&] { return ana.P().Conversacion().find("<Beto>: secreto de Beto") != std::string::npos; }, 8000));
    std::string capturado = cable.Parar();
    // The lines did cross this wire, each as one record of its own length, only unreadable.
    EXPECT_GE(Contar(capturado, registro_ana), 1) << "Ana's line never crossed the captured link";
    EXPECT_GE(Contar(capturado, registro_beto), 1) << "Beto's line never crossed the captured link";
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
    // Addresses on the test network where nobody is: each call waits for its time-out.
    std::string lineas;
    for (int i = 0; i < 200; i++) {
        std::string n = std::to_string(i);
        lineas += Servicio_Crudo("Hostil " + n, "hostil-" + n, 600, "10.77.0." + std::to_string(40 + i)) + "\n";
    }
    // The real copy is there first: the found tables hold 100 copies, and a flood that came first
    // would leave it no room to be seen at all.
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}); }, 20000));
    ASSERT_TRUE(Anunciar_Crudo(Red(), "h", lineas));
    ASSERT_TRUE(ana.Sale("Fallo conectando con 10.77.0.", 15000)) << "the announced addresses are never called";
    auto inicio = Reloj::now();

    // 30 s of it; in the middle the link with the real copy is cut (the socket destroyed on Ana's
    // host, as a network fault would), and it must come back. Calls under way are sampled all along.
    int en_curso_max = 0;
    bool cortado = false;
    while (Reloj::now() - inicio < 30s) {
        en_curso_max = std::max(en_curso_max, Llamadas_En_Curso("a"));
        if (!cortado && Reloj::now() - inicio > 10s) {
            int estado = -1;
            Ejecutar(Red().En("a") + "ss -K dst " + beto.Ip() + " dport = 64000 >/dev/null 2>&1", &estado);
            ASSERT_EQ(estado, 0) << "the link with Beto could not be cut";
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
        adios += Servicio_Crudo("Hostil " + n, "hostil-" + n, 0, "10.77.0." + std::to_string(40 + i)) + "\n";
    }
    Anunciar_Crudo(Red(), "h", adios);
}

// A live link cut again and again (its socket destroyed on Ana's host, as a network fault would) is
// linked again within about 3 s each time: the back-off after a drop starts afresh once a link is
// up, rather than doubling from one cut to the next (2, 4, 8, 16 s).
TEST_F(Sala, ALinkCutTimeAfterTimeIsLinkedAgainWithinSecondsEachTime)
{
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}) && beto.Conectado_Con({"Ana"}); }, 20000))
        << testing::PrintToString(ana.Peers());
    const std::string enlazada = "Conexion con Beto establecida\n", perdida = "Fallo o cierre de conexion de Beto\n";
    std::string tiempos;
    for (int corte = 1; corte <= 4; corte++) {
        SCOPED_TRACE("corte " + std::to_string(corte));
        // Long enough for both rooms' passes (every 500 ms) to see the link up.
        std::this_thread::sleep_for(1500ms);
        std::string salida = ana.Salida();
        int enlaces = Contar(salida, enlazada), perdidas = Contar(salida, perdida);
        int estado = -1;
        auto inicio = Reloj::now();
        Ejecutar(Red().En("a") + "ss -t -K dst " + beto.Ip() + " >/dev/null 2>&1", &estado);
        ASSERT_EQ(estado, 0) << "the link with Beto could not be cut";
        ASSERT_TRUE(Hasta([&] { return Contar(ana.Salida(), perdida) > perdidas; }, 3000)) << ana.Salida();
        ASSERT_TRUE(Hasta([&] { return Contar(ana.Salida(), enlazada) > enlaces; }, 20000))
            << "never linked again: " << ana.Salida();
        double segundos = std::chrono::duration<double>(Reloj::now() - inicio).count();
        tiempos += " " + std::to_string(segundos).substr(0, 4);
        // The first call waits SALA_ESPERA_INICIAL_MS, then up to a 500 ms pass and the set-up.
        EXPECT_LT(segundos, 4.5);
    }
    printf("enlazada de nuevo tras cada corte en (s):%s\n", tiempos.c_str());
    EXPECT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}) && beto.Conectado_Con({"Ana"}); }, 10000))
        << testing::PrintToString(ana.Peers());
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
        auto Establecida = [&] { return Contar(beto.Salida(), "Conexion con Ana establecida\n") == vez; };
        if (!Hasta(Establecida, 5000) && ana.Salida().find("Fallo") == std::string::npos &&
            beto.Salida().find("Fallo") == std::string::npos) {
            // Neither copy says a word: the click started no call at all (seen twice under CI's
            // load, never here). That is not what this test is about; say so, and click once more.
            printf("vez %d: el clic en Conectar no empezo ninguna llamada; filas de la agenda: %s\n", vez,
                   testing::PrintToString(ana.Agenda()).c_str());
            ASSERT_TRUE(ana.P().Atspi({"elegir", "Agenda", "Contactos", "Beto (en la red)"}).Hecho());
            ASSERT_TRUE(ana.P().Pulsar("Agenda", "Conectar"));
        }
        ASSERT_TRUE(Hasta(Establecida, 5000)) << "Beto:\n" << beto.Salida() << "Ana:\n" << ana.Salida();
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

// ---- Announcements that never resolve ----

// Names host's daemon lists now for _parlox._tcp (only listed, not resolved) holding `parte`.
static int Listados(const std::string &host, const std::string &parte)
{
    return Contar(Ejecutar(Red().En(host) + "timeout 10 avahi-browse -pt _parlox._tcp 2>/dev/null"), parte);
}

// 110 announcements of our key with no address record and a TTL of 75 minutes: their names can
// never be resolved. A real copy started after them still joins within seconds. Beto does not
// join by itself, so the link hangs on Ana finding Beto, which the flood is aimed at.
TEST_F(Sala, AFloodOfAnnouncementsThatNeverResolveOnlyDelaysARealCopy)
{
    constexpr int FALSOS = 110;
    std::string lineas, adios;
    for (int i = 0; i < FALSOS; i++) {
        std::string n = std::to_string(i);
        lineas += Servicio_Crudo("Atasco " + n, "atasco-" + n, 4500) + "\n";
        adios += Servicio_Crudo("Atasco " + n, "atasco-" + n, 0) + "\n";
    }
    struct Despedir {
        std::string adios;
        ~Despedir() { Anunciar_Crudo(Red(), "h", adios); }
    } despedir{adios};
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto", "UNIRSE 0\n"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(Anunciar_Crudo(Red(), "h", lineas));
    ASSERT_TRUE(Hasta([&] { return Listados("a", "Atasco") >= FALSOS; }, 10000)) << "host a's daemon lacks the flood";
    std::this_thread::sleep_for(1s);  // Ana's browser has reported them all by now

    auto inicio = Reloj::now();
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}) && beto.Conectado_Con({"Ana"}); }, 10000))
        << testing::PrintToString(ana.Peers()) << ana.Salida();
    printf("Beto se unio en %lld ms bajo %d anuncios sin direccion\n",
           (long long)std::chrono::duration_cast<std::chrono::milliseconds>(Reloj::now() - inicio).count(), FALSOS);
}

// ---- A copy that comes and goes ----

// Host h announces our key at its own address for 2.5 s, is silent for 1.5 s, and so on, and closes
// every connection at once. Ana calls it on one back-off all along: the first call at once, then
// after 2, 4, 8 and 16 s, then every minute.
TEST_F(Sala, ACopyThatComesAndGoesIsCalledOnItsBackOffAllAlong)
{
    // Links must be encrypted: a call the other end closes is not tried again in plain, so each
    // call is one connection.
    const std::string llave = "VaYViene_123";
    Copia ana(Red(), "a", Conf("Ana", "LLAVE \"" + llave + "\"\nCIFRADO 1\n"));
    ASSERT_TRUE(ana.Arrancar());
    std::string servicio = Servicio_Crudo("Intermitente", "intermitente", 120, Red().Ip("h"), llave);
    std::string llamadas = Ejecutar(Red().En("h") + "python3 '" + std::string(PARLOX_FUENTES) +
                                    "/tests/entorno/anunciante_intermitente.py' " + Citar(servicio) + " 2.5 1.5 60 2>&1");
    ASSERT_FALSE(llamadas.empty());
    ASSERT_EQ(llamadas.find_first_not_of("0123456789"), std::string::npos) << llamadas;
    printf("%s llamadas en 60 s\n", llamadas.c_str());
    EXPECT_GE(std::stoi(llamadas), 2) << "it was hardly called: nothing shown";
    EXPECT_LE(std::stoi(llamadas), 6);
    EXPECT_TRUE(ana.Conectado_Con({}));
    EXPECT_EQ(ana.Salida().find("Llave de configuracion ignorada"), std::string::npos) << ana.Salida();
}

// ---- The user decides, and is told ----

TEST_F(Sala, ACopyClosedWithEliminarPeerStaysOutUntilItRestarts)
{
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}) && beto.Conectado_Con({"Ana"}); }, 20000))
        << testing::PrintToString(ana.Peers());

    ASSERT_TRUE(ana.P().Atspi({"elegir", "Parlox", "Peers conectados", "Beto"}).Hecho());
    ASSERT_TRUE(ana.P().Pulsar("Parlox", "Eliminar peer"));
    ASSERT_TRUE(beto.Sale("Fallo o cierre de conexion de Ana\n")) << beto.Salida();
    // Well past both ends' back-off and grace.
    std::this_thread::sleep_for(10s);
    EXPECT_TRUE(ana.Conectado_Con({})) << testing::PrintToString(ana.Peers());
    EXPECT_TRUE(beto.Conectado_Con({})) << testing::PrintToString(beto.Peers());
    EXPECT_EQ(Contar(ana.Salida(), "Conexion con Beto establecida\n"), 1) << ana.Salida();
    EXPECT_EQ(Contar(beto.Salida(), "Conexion con Ana establecida\n"), 1) << beto.Salida();
    // No link stays. Beto's calls on its back-off come and are turned away: one may be caught in
    // Ana's listen queue at any one moment, so a moment with none is looked for.
    EXPECT_TRUE(Hasta([] { return Conexiones("a") == 0; }, 3000)) << Ejecutar(Red().En("a") + "ss -tan");
    // The user who closed it is not told it could not be linked. Beto may be, should it call: Ana
    // turns such a call away at the key.
    EXPECT_EQ(ana.P().Conversacion().find("No se pudo conectar"), std::string::npos) << ana.P().Conversacion();

    // Beto restarts: a new announcement, and Ana's room joins it again. Beto comes back not joining
    // by itself, so the link is Ana's call.
    ASSERT_TRUE(beto.Salir());
    // Gone from the network first: a daemon that hears the new announcement within a second of the
    // goodbye takes it for the same one.
    ASSERT_TRUE(Hasta([&] { return Listados("a", "Beto") == 0; }, 10000)) << "Beto's announcement stays";
    std::this_thread::sleep_for(2s);  // and for longer than a glitch of the table would be
    Escribir_Fichero(beto.home.Fichero(".parlox.conf"), Conf("Beto", "UNIRSE 0\n"));
    ASSERT_TRUE(beto.Arrancar());
    EXPECT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}) && beto.Conectado_Con({"Ana"}); }, 20000))
        << testing::PrintToString(ana.Peers()) << ana.Salida();
}

// The higher address closes the link: the lower one, which calls, is turned away at the key, and
// no link comes back while neither restarts.
TEST_F(Sala, ACopyThatClosedALinkTakesNoCallBackFromTheOther)
{
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}) && beto.Conectado_Con({"Ana"}); }, 20000))
        << testing::PrintToString(ana.Peers());
    ASSERT_TRUE(beto.P().Atspi({"elegir", "Parlox", "Peers conectados", "Ana"}).Hecho());
    ASSERT_TRUE(beto.P().Pulsar("Parlox", "Eliminar peer"));
    ASSERT_TRUE(ana.Sale("Fallo o cierre de conexion de Beto\n")) << ana.Salida();
    // Beto's main loop held up for longer than a copy must be missing to count as gone (a busy
    // desktop): Ana announced all along and did not restart, so she stays out.
    ASSERT_EQ(kill(beto.P().Pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(kill(beto.P().Pid(), SIGCONT), 0);
    // Ana's room calls again after its back-off: Beto turns it away.
    EXPECT_TRUE(beto.Sale("Conexion con " + Red().Ip("a") + " rechazada: el usuario la cerro\n", 10000))
        << beto.Salida() << "-- Ana:\n" << ana.Salida();
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(ana.Conectado_Con({})) << testing::PrintToString(ana.Peers());
    EXPECT_TRUE(beto.Conectado_Con({})) << testing::PrintToString(beto.Peers());
    EXPECT_EQ(Contar(beto.Salida(), "Conexion con Ana establecida\n"), 1) << beto.Salida();
    EXPECT_EQ(Contar(ana.P().Conversacion(), "Conectado con Beto."), 1) << ana.P().Conversacion();
}

// Beto's daemon is down while Ana connects to him by hand, so the link comes before he finds her,
// and he closes it then. Once his daemon is back and he finds her, he neither calls her after his
// grace nor takes her calls.
TEST_F(Sala, ACopyClosedBeforeItWasFoundIsNotCalledOnceFound)
{
    Red().Parar_Avahi("b");
    struct Volver {
        ~Volver()
        {
            if (Red().Pid("b", "avahi") == 0)
                Red().Iniciar_Avahi("b");
        }
    } volver;
    Copia ana(Red(), "a", Conf("Ana", "CONTACTO \"Beto\" " + Red().Ip("b") + "\n")), beto(Red(), "b", Conf("Beto"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(ana.Abrir_Agenda());
    ASSERT_TRUE(ana.P().Atspi({"elegir", "Agenda", "Contactos", "Beto"}).Hecho());
    ASSERT_TRUE(ana.P().Pulsar("Agenda", "Conectar"));
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}) && beto.Conectado_Con({"Ana"}); }, 10000))
        << testing::PrintToString(ana.Peers()) << ana.Salida();
    ASSERT_TRUE(beto.P().Atspi({"elegir", "Parlox", "Peers conectados", "Ana"}).Hecho());
    ASSERT_TRUE(beto.P().Pulsar("Parlox", "Eliminar peer"));
    ASSERT_TRUE(ana.Sale("Fallo o cierre de conexion de Beto\n")) << ana.Salida();

    ASSERT_TRUE(Red().Iniciar_Avahi("b"));
    ASSERT_TRUE(beto.Abrir_Agenda());
    const std::string fila = "Ana (en la red)\t" + ana.Ip();
    ASSERT_TRUE(Hasta([&] { auto a = beto.Agenda(); return std::find(a.begin(), a.end(), fila) != a.end(); }, 20000))
        << "Beto never found Ana: " << testing::PrintToString(beto.Agenda());
    // Well past Beto's grace, and Ana's first call.
    std::this_thread::sleep_for(8s);
    EXPECT_TRUE(ana.Conectado_Con({})) << testing::PrintToString(ana.Peers());
    EXPECT_TRUE(beto.Conectado_Con({})) << testing::PrintToString(beto.Peers());
    EXPECT_EQ(Contar(beto.Salida(), "Conexion con Ana establecida\n"), 1) << beto.Salida();
    EXPECT_EQ(beto.P().Conversacion().find("No se pudo conectar"), std::string::npos) << beto.P().Conversacion();
}

// A route on Ana's host drops everything for Beto: found with the key, never linked. Ana says so
// once in the conversation; once the route goes, they link and "Conectado con" follows.
TEST_F(Sala, ACopyFoundButNeverLinkedIsSaidOnceInTheConversation)
{
    std::string ns = Red().Namespace("a");
    int estado = -1;
    Ejecutar("ip -n " + ns + " route add blackhole " + Red().Ip("b") + "/32 2>&1", &estado);
    ASSERT_EQ(estado, 0) << "no blackhole route on host a";
    struct Ruta {
        std::string orden;
        void Quitar()
        {
            Ejecutar(orden);
            orden = "true";
        }
        ~Ruta() { Quitar(); }
    } ruta{"ip -n " + ns + " route del blackhole " + Red().Ip("b") + "/32 2>/dev/null"};

    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    const std::string aviso = "No se pudo conectar con Beto (" + Red().Ip("b") + ")\n";
    EXPECT_TRUE(Hasta([&] { return Contar(ana.P().Conversacion(), aviso) >= 1; }, 15000))
        << ana.P().Conversacion() << ana.Salida();
    // Beto's calls go on failing meanwhile (the answers to them are dropped); it is not said again.
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(Contar(ana.P().Conversacion(), aviso), 1) << ana.P().Conversacion();
    EXPECT_TRUE(ana.Conectado_Con({})) << testing::PrintToString(ana.Peers());

    ruta.Quitar();
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}) && beto.Conectado_Con({"Ana"}); }, 70000))
        << testing::PrintToString(ana.Peers());
    std::string conversacion = ana.P().Conversacion();
    EXPECT_EQ(Contar(conversacion, aviso), 1) << conversacion;
    EXPECT_GT(conversacion.find("Conectado con Beto."), conversacion.find(aviso)) << conversacion;
}

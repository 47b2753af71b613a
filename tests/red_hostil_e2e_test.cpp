// A hostile host on the LAN against real copies on test hosts (each with its own avahi-daemon):
// it must never get a key of one's own in the clear, never keep a real copy out with stalled
// set-ups, and never close a member's link by giving its nick. Host h has no daemon: it sends raw
// announcements and plays the attacker's end of each connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "configuracion.hpp"
#include "net.hpp"
#include "copia.hpp"
#include "derivacion.hpp"
#include "descubrimiento_pruebas.hpp"
#include "enlace_guionizado.hpp"
#include "entorno.hpp"
#include "peer_guionizado.hpp"
#include "programa.hpp"
#include "red_avahi.hpp"
#include "sonda.hpp"
#include "transporte.hpp"

using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

static Red_Avahi &Red()
{
    static Red_Avahi red({"a", "b", "c", "-h"});
    return red;
}

class Red_Hostil : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Red().Lista()) << "no se pudo montar la red de pruebas: " << Red().Error(); }
};

static bool Contiene(const std::string &texto, const std::string &trozo) { return texto.find(trozo) != std::string::npos; }

static std::string Anuncio(const std::string &nombre, const std::string &llave, int ttl)
{
    return Servicio_Crudo(nombre, "hostil", ttl, Red().Ip("h"), llave) + "\n";
}

// A connection from the host this thread is in to `ip`:64000; -1 if it could not be made.
static int Conectar_A(const std::string &ip)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(PUERTO_ESCUCHA);
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    if (fd >= 0 && connect(fd, (sockaddr *)&sa, sizeof sa) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// What arrives on `fd` within `ms`, up to `max` bytes; stops early once `max` came or it closed.
static std::string Leer(int fd, size_t max, int ms)
{
    std::string todo;
    auto fin = Reloj::now() + std::chrono::milliseconds(ms);
    while (todo.size() < max && Reloj::now() < fin) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 20) != 1)
            continue;
        char area[4096];
        ssize_t n = recv(fd, area, std::min(sizeof area, max - todo.size()), 0);
        if (n <= 0)
            break;
        todo.append(area, (size_t)n);
    }
    return todo;
}

// The attacker's listener on h: every connection's bytes, by the caller's address. A connection
// that begins with TLS is closed without a word, as a copy that speaks only plain would; one that
// begins in plain gets the key echoed and the nick "Hostil", as such a copy would answer.
class Escucha_Hostil {
public:
    Escucha_Hostil()
    {
        Red().Desde("h", [&] {
            escucha = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int si = 1;
            setsockopt(escucha, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
            sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(PUERTO_ESCUCHA);
            escuchando = escucha >= 0 && bind(escucha, (sockaddr *)&sa, sizeof sa) == 0 && listen(escucha, 10) == 0;
        });
        if (escuchando)
            hilo = std::thread([this] { Servir(); });
    }
    ~Escucha_Hostil()
    {
        parar = true;
        if (hilo.joinable())
            hilo.join();
        for (int fd : abiertas)
            close(fd);
        if (escucha >= 0)
            close(escucha);
    }
    bool Escuchando() const { return escuchando; }
    struct Llamada {
        std::string desde;
        std::string bytes;
    };
    std::vector<Llamada> Llamadas()
    {
        std::lock_guard<std::mutex> cerrojo(mutex);
        return llamadas;
    }

private:
    void Servir()
    {
        while (!parar) {
            pollfd pfd = {escucha, POLLIN, 0};
            if (poll(&pfd, 1, 100) != 1)
                continue;
            sockaddr_in sa = {};
            socklen_t largo = sizeof sa;
            int fd = accept4(escucha, (sockaddr *)&sa, &largo, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
            std::string bytes = Leer(fd, 12, 1000);
            if (!bytes.empty() && (unsigned char)bytes[0] == 0x16) {
                bytes += Leer(fd, 4096, 200);
                close(fd);
            } else if (bytes.size() == 12) {
                send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                Leer(fd, 255, 1000);
                send(fd, "Hostil", 6, MSG_NOSIGNAL);
                abiertas.push_back(fd);
            } else {
                close(fd);
            }
            std::lock_guard<std::mutex> cerrojo(mutex);
            llamadas.push_back({ip, bytes});
        }
    }

    int escucha = -1;
    std::vector<int> abiertas;  // plain links kept for the test's length
    bool escuchando = false;
    std::atomic<bool> parar{false};
    std::thread hilo;
    std::mutex mutex;
    std::vector<Llamada> llamadas;
};

struct Saludo_Cifrado {
    std::string eco;    // the key echoed inside TLS: the copy let this link in
    bool cerrada = false;  // the copy closed the link within the wait
};

// A whole set-up inside TLS with the built-in key, as a copy on host `desde` would make it to `ip`,
// from `puerto` (0: any); then waits up to `espera_ms` for the copy to close the link, and closes it.
static Saludo_Cifrado Saludar_Cifrado(const std::string &desde, const std::string &ip, const std::string &nick,
                                      int puerto, int espera_ms)
{
    Saludo_Cifrado s;
    Enlace_Guionizado e;
    Enlazar(Red(), desde, ip, nick, &e, true, puerto);
    s.eco = e.eco;
    if (e.t != nullptr && espera_ms > 0)
        e.Leer(espera_ms, SIZE_MAX, &s.cerrada);
    return s;
}

TEST_F(Red_Hostil, AListenerThatClosesOnTheClientHelloNeverGetsAKeyOfOnesOwnButTheBuiltInOneStillWorksInPlain)
{
    const std::string llave = "S3cr3t-Gr0up";
    Escucha_Hostil hostil;
    ASSERT_TRUE(hostil.Escuchando()) << "h cannot listen on " << PUERTO_ESCUCHA;
    // h announces itself with the group's digest, which anyone hears: Ana's room calls it. Carla
    // calls it from her contact book.
    ASSERT_TRUE(Anunciar_Crudo(Red(), "h", Anuncio("Hostil", llave, 120)));
    Copia ana(Red(), "a", Conf("Ana", "LLAVE \"" + llave + "\"\n")),
        carla(Red(), "c", Conf("Carla", "LLAVE \"" + llave + "\"\nUNIRSE 0\nCONTACTO \"Hostil\" " + Red().Ip("h") + "\n"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(carla.Arrancar());
    ASSERT_TRUE(carla.Abrir_Agenda());
    ASSERT_TRUE(carla.P().Atspi({"elegir", "Agenda", "Contactos", "Hostil"}).Hecho());
    ASSERT_TRUE(carla.P().Pulsar("Agenda", "Conectar"));
    auto De = [&](const std::string &ip) {
        int n = 0;
        for (const auto &l : hostil.Llamadas())
            n += l.desde == ip;
        return n;
    };
    // The room's first call, its back-off's next ones, and the contact book's call.
    EXPECT_TRUE(Hasta([&] { return De(ana.Ip()) >= 2 && De(carla.Ip()) >= 1; }, 20000))
        << De(ana.Ip()) << " calls from the room, " << De(carla.Ip()) << " from the contact book";
    std::this_thread::sleep_for(3s);  // a plain call would follow a failed one within a second
    for (const auto &l : hostil.Llamadas()) {
        SCOPED_TRACE(l.desde);
        ASSERT_FALSE(l.bytes.empty());
        EXPECT_EQ(0x16, (unsigned char)l.bytes[0]) << "a call in plain: " << l.bytes;
        EXPECT_FALSE(Contiene(l.bytes, llave)) << "the key crossed in the clear";
    }
    for (Copia *c : {&ana, &carla})
        for (const std::string &fila : c->Peers())
            EXPECT_FALSE(Contiene(fila, "Hostil")) << fila;

    // With the built-in key, which every copy holds, the contact book still reaches a copy that
    // speaks only plain, and marks the link.
    Copia beto(Red(), "b", Conf("Beto", "UNIRSE 0\nCONTACTO \"Hostil\" " + Red().Ip("h") + "\n"));
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(beto.Abrir_Agenda());
    ASSERT_TRUE(beto.P().Atspi({"elegir", "Agenda", "Contactos", "Hostil"}).Hecho());
    ASSERT_TRUE(beto.P().Pulsar("Agenda", "Conectar"));
    EXPECT_TRUE(Hasta([&] { return beto.Peers() == std::vector<std::string>{"Hostil (sin cifrar)\t" + Red().Ip("h")}; },
                      10000))
        << testing::PrintToString(beto.Peers());
    EXPECT_TRUE(Contiene(beto.P().Conversacion(), "La conexion con Hostil no va cifrada")) << beto.P().Conversacion();
    Anunciar_Crudo(Red(), "h", Anuncio("Hostil", llave, 0));
}

TEST_F(Red_Hostil, ThreeHundredStalledHandshakesFromOneHostDoNotKeepARealCopyOut)
{
    Copia ana(Red(), "a", Conf("Ana"));
    ASSERT_TRUE(ana.Arrancar());
    // 300 connections from h, each stalled inside the first TLS record's header, until the test ends
    // it (5 min at most).
    std::string pid = Ejecutar(Red().En("h") + "python3 '" + std::string(PARLOX_FUENTES) +
                               "/tests/entorno/inundacion_tls.py' " + ana.Ip() + " 300 300 >/dev/null 2>&1 & echo $!");
    std::this_thread::sleep_for(2s);
    // Fifteen set-ups with the key from a third host, one after the other: every one gets in.
    int dentro = 0;
    for (int i = 0; i < 15; i++)
        dentro += Saludar_Cifrado("c", ana.Ip(), "Carla" + std::to_string(i), 0, 0).eco == LLAVE_HANDSHAKE;
    EXPECT_EQ(dentro, 15) << "set-ups with the key from a third host were refused";
    Copia beto(Red(), "b", Conf("Beto"));
    ASSERT_TRUE(beto.Arrancar());
    auto inicio = Reloj::now();
    // Listed unmarked on both ends: the link runs inside TLS.
    EXPECT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}) && beto.Conectado_Con({"Ana"}); }, 30000))
        << testing::PrintToString(ana.Peers()) << testing::PrintToString(beto.Peers());
    printf("Beto se unio en %.1f s bajo la inundacion\n", std::chrono::duration<double>(Reloj::now() - inicio).count());
    EXPECT_FALSE(Contiene(ana.P().Conversacion(), "no va cifrada")) << ana.P().Conversacion();
    // Ana, the lower address, called at once: no call of hers waited behind the flood, and Beto's
    // grace never ran out into calls of its own that Ana had no room to take.
    EXPECT_FALSE(Contiene(beto.Salida(), "Fallo")) << beto.Salida();
    EXPECT_TRUE(Ejecutar("kill -0 " + pid + " 2>/dev/null && echo vivo") == "vivo") << "the flood ended early";
    Ejecutar("kill " + pid);
}

TEST_F(Red_Hostil, APlainAmigaFromAnotherAddressDoesNotCloseTheRealAmigasLink)
{
    // Amiga is the lower address, so hers is the calling end of the link; the fake calls from a lower
    // address still (host a), the one order of ends that used to win.
    Copia ana(Red(), "c", Conf("Ana")), amiga(Red(), "b", Conf("Amiga"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(amiga.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Amiga"}) && amiga.Conectado_Con({"Ana"}); }, 20000));
    // The built-in key is everybody's: another host gets in as "Amiga", in plain, from its own address.
    std::vector<int> falsas;
    for (int vez = 0; vez < 3; vez++) {
        Red().Desde("a", [&] {
            int fd = Conectar_A(ana.Ip());
            if (fd < 0)
                return;
            falsas.push_back(fd);
            send(fd, LLAVE_HANDSHAKE, LONG_LLAVE, MSG_NOSIGNAL);
            Leer(fd, 12, 3000);
            send(fd, "Amiga", 5, MSG_NOSIGNAL);
            Leer(fd, 255, 3000);
        });
        std::this_thread::sleep_for(1s);
    }
    ASSERT_EQ(falsas.size(), 3u);
    std::this_thread::sleep_for(2s);
    std::vector<std::string> filas = ana.Peers();
    EXPECT_NE(std::find(filas.begin(), filas.end(), "Amiga\t" + amiga.Ip()), filas.end())
        << "the real Amiga is gone or marked: " << testing::PrintToString(filas);
    EXPECT_TRUE(amiga.Conectado_Con({"Ana"})) << testing::PrintToString(amiga.Peers());
    EXPECT_FALSE(Contiene(amiga.Salida(), "Fallo o cierre de conexion de Ana")) << amiga.Salida();
    ana.P().Decir("sigues ahi");
    EXPECT_TRUE(Hasta([&] { return Contiene(amiga.P().Conversacion(), "<Ana>: sigues ahi"); }, 8000));
    for (int fd : falsas)
        close(fd);
}

// A second TLS link from a member's own address, with the key and the member's nick, as that member
// would make it: the copy it reaches closes it as a duplicate, lists the member once and says
// "Conectado con" once, with the room's own lookup. The link comes from a calling port above any the
// system hands out, so the link the two copies share is the one both keep. Made at either copy.
TEST_F(Red_Hostil, ASecondLinkFromAMembersOwnAddressIsClosedAsADuplicateAtEitherCopy)
{
    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}) && beto.Conectado_Con({"Ana"}); }, 20000));
    std::this_thread::sleep_for(1s);  // the two may have called each other at once as the room formed
    for (auto [llamada, desde, nick] : {std::tuple{&ana, "b", "Beto"}, std::tuple{&beto, "a", "Ana"}}) {
        SCOPED_TRACE(std::string(nick) + " calls " + llamada->host + " again");
        const std::string repetida = "Conexion repetida con " + std::string(nick) + " cerrada\n";
        const int antes = Contar(llamada->Salida(), repetida);
        Saludo_Cifrado saludo = Saludar_Cifrado(desde, llamada->Ip(), nick, 64999, 5000);
        EXPECT_EQ(LLAVE_HANDSHAKE, saludo.eco);
        EXPECT_TRUE(saludo.cerrada) << "the second link stayed open";
        EXPECT_TRUE(llamada->Sale(repetida)) << llamada->Salida();
        EXPECT_EQ(Contar(llamada->Salida(), repetida), antes + 1) << llamada->Salida();
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(ana.Conectado_Con({"Beto"})) << testing::PrintToString(ana.Peers());
        EXPECT_TRUE(beto.Conectado_Con({"Ana"})) << testing::PrintToString(beto.Peers());
        for (Copia *c : {&ana, &beto}) {
            EXPECT_EQ(Contar(c->P().Conversacion(), "Conectado con "), 1) << c->P().Conversacion();
            EXPECT_EQ(Contar(c->Salida(), " establecida\n"), 1) << c->Salida();
            EXPECT_FALSE(Contiene(c->Salida(), "Fallo o cierre de conexion")) << c->Salida();
        }
        std::string linea = std::string("despues de la segunda de ") + nick;
        ana.P().Decir(linea);
        EXPECT_TRUE(Hasta([&] { return Contiene(beto.P().Conversacion(), "<Ana>: " + linea + "\n"); }, 8000));
        EXPECT_EQ(Contar(beto.P().Conversacion(), "<Ana>: " + linea + "\n"), 1);
    }
}

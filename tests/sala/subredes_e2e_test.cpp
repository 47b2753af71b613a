// One room across a router: real copies of the built program on two segments (each host with its own
// avahi-daemon; mDNS stays within a segment, TCP crosses) form one room from one "Conectar" across,
// form it again after a restart with no click, keep a member the user closed out, call nothing
// learned with joining off, and stay well-behaved when a framed peer hands out hundreds of members
// that never answer. Windows are read and driven over the accessibility bus.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "configuracion.hpp"
#include "copia.hpp"
#include "enlace_guionizado.hpp"
#include "entorno.hpp"
#include "miembros.hpp"
#include "programa.hpp"
#include "red_avahi.hpp"
#include "sala.hpp"
#include "sonda.hpp"
#include "tramas.hpp"
#include "transporte.hpp"

using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

// Ana and Beto on segment 1, Carla and Dani on segment 2; h (no daemon) plays a hostile member from
// segment 1; s (no daemon, segment 3) holds the addresses that member hands out.
static Red_Avahi &Red()
{
    static Red_Avahi red({"a", "b", "c/2", "d/2", "-h", "-s/3"});
    return red;
}

class Subredes : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Red().Lista()) << "no se pudo montar la red de pruebas: " << Red().Error(); }
};

static int Ms_Desde(Reloj::time_point t)
{
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(Reloj::now() - t).count();
}

struct Cuatro {
    Copia ana, beto, carla, dani;
    std::vector<Copia *> Todas() { return {&ana, &beto, &carla, &dani}; }
    // Each copy's peer list holds the other three.
    bool Sala_Entera()
    {
        return ana.Conectado_Con({"Beto", "Carla", "Dani"}) && beto.Conectado_Con({"Ana", "Carla", "Dani"}) &&
               carla.Conectado_Con({"Ana", "Beto", "Dani"}) && dani.Conectado_Con({"Ana", "Beto", "Carla"});
    }
    std::string Listas()
    {
        std::string s;
        for (Copia *c : Todas())
            s += c->host + ": " + testing::PrintToString(c->Peers()) + "\n";
        return s;
    }
};

static Cuatro Crear_Cuatro(const std::string &beto_resto = "")
{
    return Cuatro{Copia(Red(), "a", Conf("Ana")), Copia(Red(), "b", Conf("Beto", beto_resto)),
                  Copia(Red(), "c", Conf("Carla")), Copia(Red(), "d", Conf("Dani"))};
}

// All four started; each segment's pair has formed by itself (mDNS).
static void Arrancar_Segmentos(Cuatro &q)
{
    for (Copia *c : q.Todas())
        ASSERT_TRUE(c->Arrancar()) << c->host;
    ASSERT_TRUE(Hasta([&] { return q.ana.Conectado_Con({"Beto"}) && q.beto.Conectado_Con({"Ana"}); }, 20000))
        << q.Listas();
    ASSERT_TRUE(Hasta([&] { return q.carla.Conectado_Con({"Dani"}) && q.dani.Conectado_Con({"Carla"}); }, 20000))
        << q.Listas();
}

// Ana adds Carla's address to the contact book and presses "Conectar" on it.
static void Conectar_Ana_Con_Carla(Cuatro &q)
{
    Copia &ana = q.ana;
    ASSERT_TRUE(ana.Abrir_Agenda());
    ASSERT_TRUE(ana.P().Pulsar("Agenda", "Añadir"));
    ASSERT_TRUE(ana.P().Atspi({"escribir", "Añadir Peer", "IP", q.carla.Ip()}).Hecho());
    ASSERT_TRUE(ana.P().Atspi({"escribir", "Añadir Peer", "Nick", "Carla"}).Hecho());
    ASSERT_TRUE(ana.P().Pulsar("Añadir Peer", "Aceptar"));
    ASSERT_TRUE(ana.P().Atspi({"esperar-cierre", "Añadir Peer"}).Hecho());
    ASSERT_TRUE(ana.P().Atspi({"elegir", "Agenda", "Contactos", "Carla"}).Hecho());
    ASSERT_TRUE(ana.P().Pulsar("Agenda", "Conectar"));
}

static void Reiniciar(Cuatro &q)
{
    for (Copia *c : q.Todas())
        ASSERT_TRUE(c->Salir()) << c->host;
    // The copies' goodbyes reach the daemons before the copies come back.
    std::this_thread::sleep_for(2s);
    for (Copia *c : q.Todas())
        ASSERT_TRUE(c->Arrancar()) << c->host;
}

TEST_F(Subredes, OneClickAcrossTheRouterJoinsAllFourAndTheRoomFormsAgainAfterARestart)
{
    Cuatro q = Crear_Cuatro();
    ASSERT_NO_FATAL_FAILURE(Arrancar_Segmentos(q));
    // Ana's daemon resolves Beto's announcement and neither of the other segment's: what follows is
    // the click's doing.
    std::string resueltos;
    for (const std::string &r : Red().Resueltos("a"))
        resueltos += r + "\n";
    EXPECT_NE(resueltos.find(";" + q.beto.Ip() + ";"), std::string::npos) << resueltos;
    EXPECT_EQ(resueltos.find(";" + q.carla.Ip() + ";"), std::string::npos) << resueltos;
    EXPECT_EQ(resueltos.find(";" + q.dani.Ip() + ";"), std::string::npos) << resueltos;
    // Said on each side before the click; each reaches its own segment.
    q.ana.P().Decir("antes de Ana");
    q.carla.P().Decir("antes de Carla");
    ASSERT_TRUE(Hasta([&] { return q.beto.P().Conversacion().find("<Ana>: antes de Ana") != std::string::npos; }, 8000));
    ASSERT_TRUE(Hasta([&] { return q.dani.P().Conversacion().find("<Carla>: antes de Carla") != std::string::npos; }, 8000));

    ASSERT_NO_FATAL_FAILURE(Conectar_Ana_Con_Carla(q));
    auto clic = Reloj::now();
    ASSERT_TRUE(Hasta([&] { return q.Sala_Entera(); }, 5000)) << q.Listas();
    printf("sala de cuatro entera %d ms tras el clic\n", Ms_Desde(clic));
    EXPECT_TRUE(Capturar_Pantalla("subredes-cuatro"));

    // What was said before crossed over, once.
    for (auto [quien, texto, en] : {std::tuple{"Ana", "antes de Ana", std::vector<Copia *>{&q.carla, &q.dani}},
                                    std::tuple{"Carla", "antes de Carla", std::vector<Copia *>{&q.ana, &q.beto}}})
        for (Copia *c : en) {
            std::string linea = std::string("<") + quien + ">: " + texto + "\n";
            EXPECT_TRUE(Hasta([&] { return c->P().Conversacion().find(linea) != std::string::npos; }, 15000))
                << c->host << ":\n" << c->P().Conversacion();
            EXPECT_EQ(Contar(c->P().Conversacion(), linea), 1) << c->host << ":\n" << c->P().Conversacion();
        }
    // Live lines, each once everywhere.
    q.ana.P().Decir("hola de Ana");
    q.beto.P().Decir("hola de Beto");
    q.carla.P().Decir("hola de Carla");
    q.dani.P().Decir("hola de Dani");
    Una_Vez(q.ana, "Ana", "hola de Ana", {&q.beto, &q.carla, &q.dani});
    Una_Vez(q.beto, "Beto", "hola de Beto", {&q.ana, &q.carla, &q.dani});
    Una_Vez(q.carla, "Carla", "hola de Carla", {&q.ana, &q.beto, &q.dani});
    Una_Vez(q.dani, "Dani", "hola de Dani", {&q.ana, &q.beto, &q.carla});

    // All quit and start again with the same HOME: the room forms with no click.
    ASSERT_NO_FATAL_FAILURE(Reiniciar(q));
    auto inicio = Reloj::now();
    EXPECT_TRUE(Hasta([&] { return q.Sala_Entera(); }, 30000)) << q.Listas();
    printf("sala de cuatro rehecha %d ms tras el arranque\n", Ms_Desde(inicio));
    q.dani.P().Decir("de vuelta");
    Una_Vez(q.dani, "Dani", "de vuelta", {&q.ana, &q.beto, &q.carla});
}

// "Eliminar peer" on a member learned across the router keeps it out, and a restart of everyone
// does not bring it back; the others still form.
TEST_F(Subredes, AMemberClosedWithEliminarPeerStaysOutAfterEveryoneRestarts)
{
    Cuatro q = Crear_Cuatro();
    ASSERT_NO_FATAL_FAILURE(Arrancar_Segmentos(q));
    ASSERT_NO_FATAL_FAILURE(Conectar_Ana_Con_Carla(q));
    ASSERT_TRUE(Hasta([&] { return q.Sala_Entera(); }, 15000)) << q.Listas();

    ASSERT_TRUE(q.ana.P().Atspi({"elegir", "Parlox", "Peers conectados", "Dani"}).Hecho());
    ASSERT_TRUE(q.ana.P().Pulsar("Parlox", "Eliminar peer"));
    EXPECT_TRUE(q.dani.Sale("Fallo o cierre de conexion de Ana\n", 5000)) << q.dani.Salida();

    ASSERT_NO_FATAL_FAILURE(Reiniciar(q));
    auto Formada = [&] {
        return q.ana.Conectado_Con({"Beto", "Carla"}) && q.beto.Conectado_Con({"Ana", "Carla", "Dani"}) &&
               q.carla.Conectado_Con({"Ana", "Beto", "Dani"}) && q.dani.Conectado_Con({"Beto", "Carla"});
    };
    ASSERT_TRUE(Hasta(Formada, 30000)) << q.Listas();
    // Well past every back-off's first steps and the grace: Ana and Dani never link.
    auto fin = Reloj::now() + 20s;
    while (Reloj::now() < fin) {
        std::vector<std::string> de_ana = q.ana.Peers(), de_dani = q.dani.Peers();
        ASSERT_TRUE(std::none_of(de_ana.begin(), de_ana.end(), [](auto &f) { return f.rfind("Dani\t", 0) == 0; }))
            << testing::PrintToString(de_ana);
        ASSERT_TRUE(std::none_of(de_dani.begin(), de_dani.end(), [](auto &f) { return f.rfind("Ana\t", 0) == 0; }))
            << testing::PrintToString(de_dani);
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(Contar(q.ana.Salida(), "Conexion con Dani establecida\n"), 0) << q.ana.Salida();
    EXPECT_TRUE(Formada()) << q.Listas();
}

// Calls from `host` to port 64000 of segment 2 under way or up now (any state: SYN-SENT included).
static std::vector<std::string> Llamadas_Al_Segmento_2(const std::string &host)
{
    return Lineas(Ejecutar(Red().En(host) + "ss -Htn state all dst 10.77.1.0/24 dport = :64000"));
}

// With joining off a copy calls nothing it learned: Beto (UNIRSE 0) is the lower address of every
// pair across, so with joining on it would call Carla and Dani at once; here they call it, after
// their grace, and the room still forms.
TEST_F(Subredes, ACopyWithJoiningOffCallsNoLearnedMemberAndIsStillCalled)
{
    Cuatro q = Crear_Cuatro("UNIRSE 0\n");
    // Beto is joined by Ana's call on its own segment, as ever.
    ASSERT_NO_FATAL_FAILURE(Arrancar_Segmentos(q));
    ASSERT_NO_FATAL_FAILURE(Conectar_Ana_Con_Carla(q));
    auto clic = Reloj::now();
    std::vector<std::string> vistas;
    bool vista_ana = false;  // the same look on Ana's host sees Ana's call to Carla
    while (Ms_Desde(clic) < 20000 && vistas.empty()) {
        vistas = Llamadas_Al_Segmento_2("b");
        vista_ana = vista_ana || !Llamadas_Al_Segmento_2("a").empty();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(vistas.empty()) << "Beto called across: " << testing::PrintToString(vistas);
    EXPECT_TRUE(vista_ana) << "no call across seen on Ana's host either: the look sees nothing";
    EXPECT_TRUE(Hasta([&] { return q.Sala_Entera(); }, 30000)) << q.Listas();
    EXPECT_TRUE(Llamadas_Al_Segmento_2("b").empty()) << testing::PrintToString(Llamadas_Al_Segmento_2("b"));
    q.beto.P().Decir("sin llamar a nadie");
    Una_Vez(q.beto, "Beto", "sin llamar a nadie", {&q.ana, &q.carla, &q.dani});
}

// A member list's own id is only what its sender says: a member that claims another's id makes no
// copy forget that member's address, and putting it out with "Eliminar peer" puts out its address,
// not the member whose id it took. Dani (joining off) never calls: only Ana's call links them again.
TEST_F(Subredes, AMemberClaimingAnothersIdNeitherMakesItForgottenNorGetsItPutOut)
{
    Cuatro q{Copia(Red(), "a", Conf("Ana")), Copia(Red(), "b", Conf("Beto")), Copia(Red(), "c", Conf("Carla")),
             Copia(Red(), "d", Conf("Dani", "UNIRSE 0\n"))};
    ASSERT_NO_FATAL_FAILURE(Arrancar_Segmentos(q));
    ASSERT_NO_FATAL_FAILURE(Conectar_Ana_Con_Carla(q));
    ASSERT_TRUE(Hasta([&] { return q.Sala_Entera(); }, 30000)) << q.Listas();

    // The impostor reads Dani's id in the member list Ana gives it.
    Enlace_Guionizado e;
    ASSERT_TRUE(Enlazar(Red(), "h", q.ana.Ip(), "Impostor", &e)) << e.eco << " / " << e.nick;
    in_addr dani_ip{};
    ASSERT_EQ(inet_pton(AF_INET, q.dani.Ip().c_str(), &dani_ip), 1);
    struct Busqueda {
        std::uint32_t ip;
        bool hallado = false;
        Id_Autor autor{};
    } busqueda{ntohl(dani_ip.s_addr)};
    Lector_Tramas lector = {};
    for (auto fin = Reloj::now() + 10s; !busqueda.hallado && Reloj::now() < fin;) {
        std::string b = e.Leer(100);
        Tramas_Alimentar(&lector, b.data(), b.size(),
                         [](void *datos, std::uint8_t tipo, const std::uint8_t *carga, std::size_t largo) {
                             Busqueda *q = (Busqueda *)datos;
                             static Miembro_Trama m[MAX_MIEMBROS_TRAMA];
                             Id_Autor suyo;
                             int n = tipo == TRAMA_MIEMBROS ? Leer_Miembros(carga, largo, &suyo, m, MAX_MIEMBROS_TRAMA) : 0;
                             for (int i = 0; i < n; i++)
                                 if (m[i].ip == q->ip) {
                                     q->hallado = true;
                                     q->autor = m[i].autor;
                                 }
                             return 0;
                         },
                         &busqueda);
    }
    Tramas_Liberar(&lector);
    ASSERT_TRUE(busqueda.hallado) << "Ana's member list never named Dani";
    std::uint8_t area[CABECERA_TRAMA + LONG_AUTOR];
    ASSERT_TRUE(e.Enviar(area, Trama_Miembros(&busqueda.autor, nullptr, 0, area, sizeof area)));
    ASSERT_TRUE(Hasta([&] { return q.ana.Conectado_Con({"Beto", "Carla", "Dani", "Impostor"}); }, 5000))
        << testing::PrintToString(q.ana.Peers());
    std::this_thread::sleep_for(1s);  // the list taken
    ASSERT_TRUE(q.ana.P().Atspi({"elegir", "Parlox", "Peers conectados", "Impostor"}).Hecho());
    ASSERT_TRUE(q.ana.P().Pulsar("Parlox", "Eliminar peer"));
    bool cerrada = false;
    for (auto fin = Reloj::now() + 5s; !cerrada && Reloj::now() < fin;)
        e.Leer(100, SIZE_MAX, &cerrada);
    EXPECT_TRUE(cerrada) << "the impostor's link stayed open";

    // The link between Ana and Dani cut: Ana calls Dani again on her back-off.
    Ejecutar(Red().En("a") + "ss -K dst " + q.dani.Ip() + " >/dev/null 2>&1");
    ASSERT_TRUE(Hasta([&] { return !q.ana.Conectado_Con({"Beto", "Carla", "Dani"}); }, 5000)) << q.Listas();
    EXPECT_TRUE(Hasta([&] { return q.ana.Conectado_Con({"Beto", "Carla", "Dani"}) && q.dani.Conectado_Con({"Ana", "Beto", "Carla"}); },
                      30000))
        << q.Listas() << q.ana.Salida();
}

// ---- A hostile member ----

constexpr int FALSOS = 500;
constexpr int VIGILANCIA_S = 40;
// The calls one address may get in VIGILANCIA_S seconds: at 0, then after each back-off, doubling
// from SALA_ESPERA_INICIAL_MS up to SALA_ESPERA_MAXIMA_MS; one more for a call under way at the
// edge of the watch.
static int Llamadas_Permitidas()
{
    int n = 1;
    for (long t = 0, espera = SALA_ESPERA_INICIAL_MS; t + espera <= VIGILANCIA_S * 1000L;
         t += espera, espera = std::min<long>(espera * 2, SALA_ESPERA_MAXIMA_MS))
        n++;
    return n + 1;
}
// As in tests/hostil_test.cpp: the 500 ms wait of the timer and one tick, which may be held for
// timeout_in plus the one-second nick wait, and room for a loaded machine.
constexpr int HUECO_MAXIMO_MS = 500 + 200 + 1000 + 800;

// The addresses s holds: 10.78.1.1 ... 10.78.2.250.
static std::string Falso(int i) { return "10.78." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250); }

// An address of the sink handed out to nobody: the test calls it once from Ana's host, so the
// sink's report is seen to hold a call it was made.
static const std::string TESTIGO = "10.78.3.1";

// Once per run: the sink's addresses on its lo, and the router's route to them.
static bool Preparar_Sumidero()
{
    static int hecho = -1;
    if (hecho >= 0)
        return hecho == 1;
    Directorio_Temporal dir;
    std::string lote;
    for (int i = 0; i < FALSOS; i++)
        lote += "addr add " + Falso(i) + "/32 dev lo\n";
    lote += "addr add " + TESTIGO + "/32 dev lo\n";
    Escribir_Fichero(dir.Fichero("lote"), lote);
    int e1 = -1, e2 = -1;
    Ejecutar("ip -n '" + Red().Namespace("s") + "' -batch '" + dir.Fichero("lote") + "' 2>&1", &e1);
    Ejecutar("ip -n '" + Red().Router() + "' route add 10.78.0.0/16 via " + Red().Ip("s") + " 2>&1", &e2);
    hecho = e1 == 0 && e2 == 0;
    return hecho == 1;
}

struct Caso_Sumidero {
    const char *modo;  // tests/entorno/sumidero.py
    const char *que;
};
static void PrintTo(const Caso_Sumidero &c, std::ostream *os) { *os << c.que; }

class Miembro_Hostil : public Subredes, public testing::WithParamInterface<Caso_Sumidero> {};

TEST_P(Miembro_Hostil, FiveHundredAddressesHandedOutAreCalledWithinTheCapsAndTheLoopKeepsTurning)
{
    const Caso_Sumidero caso = GetParam();
    ASSERT_TRUE(Preparar_Sumidero());
    // The route across works: the last of the sink's addresses refuses a call (nothing listens yet).
    ASSERT_EQ(Ejecutar(Red().En("a") + "python3 -c 'import socket; s = socket.socket(); s.settimeout(3); "
                                       "print(s.connect_ex((\"" + Falso(FALSOS - 1) + "\", 64000)))'"),
              "111");

    Copia ana(Red(), "a", Conf("Ana")), beto(Red(), "b", Conf("Beto"));
    ASSERT_TRUE(ana.Arrancar());
    ASSERT_TRUE(beto.Arrancar());
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}) && beto.Conectado_Con({"Ana"}); }, 20000))
        << testing::PrintToString(ana.Peers());
    // Ana away, with the probe naming it: each tick answers.
    ASSERT_TRUE(ana.P().Atspi({"menu", "Parlox", "Modos", "Fuera"}).Hecho());
    Sonda sonda;
    bool conectada = false;
    ASSERT_TRUE(Red().Desde("a", [&] { conectada = sonda.Conectar("sonda"); }));
    ASSERT_TRUE(conectada) << ana.Salida();
    sonda.Empezar("hola Ana");
    ASSERT_TRUE(sonda.Esperar_Respuesta(5000)) << "Ana does not answer away";

    // The sink watches for calls from Ana for the whole watch.
    Directorio_Temporal dir;
    std::string informe = dir.Fichero("sumidero.txt");
    Ejecutar(Red().En("s") + "python3 '" + std::string(PARLOX_FUENTES) + "/tests/entorno/sumidero.py' " + caso.modo +
             " " + std::to_string(VIGILANCIA_S) + " " + ana.Ip() + " veth0 >'" + informe + "' 2>&1 &");
    ASSERT_TRUE(Hasta([&] { return Leer_Fichero(informe).find("listo") != std::string::npos; }, 10000))
        << Leer_Fichero(informe);

    bool testigo = false;
    ASSERT_TRUE(Red().Desde("a", [&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(64000);
        inet_pton(AF_INET, TESTIGO.c_str(), &sa.sin_addr);
        testigo = fd >= 0 && (connect(fd, (sockaddr *)&sa, sizeof sa) == 0 || errno == ECONNREFUSED);
        if (fd >= 0)
            close(fd);
    }));
    ASSERT_TRUE(testigo) << "no answer from " << TESTIGO;

    // The member: a framed link with Ana, handing out every address in frames of the most entries.
    Enlace_Guionizado e;
    ASSERT_TRUE(Enlazar(Red(), "h", ana.Ip(), "Hostil", &e)) << e.eco << " / " << e.nick;
    ASSERT_TRUE(Transporte_Enmarcado(e.t)) << "parlox/2 was not chosen";
    std::mt19937_64 azar(std::random_device{}());
    auto Autor = [&] {
        Id_Autor a;
        for (auto &b : a.b)
            b = (std::uint8_t)azar();
        return a;
    };
    Id_Autor propio = Autor();
    for (int desde = 0; desde < FALSOS; desde += MAX_MIEMBROS_TRAMA) {
        std::vector<Miembro_Trama> m;
        for (int i = desde; i < std::min(FALSOS, desde + MAX_MIEMBROS_TRAMA); i++) {
            Miembro_Trama x = {};
            x.ip = (10u << 24) | (78u << 16) | ((std::uint32_t)(1 + i / 250) << 8) | (std::uint32_t)(1 + i % 250);
            x.puerto = 64000;
            x.autor = Autor();
            m.push_back(x);
        }
        std::vector<std::uint8_t> area(CABECERA_TRAMA + 64 + m.size() * 64);
        std::size_t largo = Trama_Miembros(&propio, m.data(), (int)m.size(), area.data(), area.size());
        ASSERT_GT(largo, 0u);
        ASSERT_TRUE(e.Enviar(area.data(), largo));
    }
    // Taking what Ana sends on the link, till the sink reports.
    std::string resultado;
    Hasta([&] {
        e.Leer(100);
        std::vector<std::string> l = Lineas(Leer_Fichero(informe));
        resultado = l.size() >= 2 ? l[1] : "";
        return !resultado.empty();
    }, (VIGILANCIA_S + 10) * 1000);
    sonda.Parar();
    ASSERT_FALSE(resultado.empty()) << Leer_Fichero(informe);

    // {"llamadas": {"10.78.1.7": [0.52, 2.6], ...}, "max_abiertas": N, "aceptadas": N}
    std::map<std::string, int> por_direccion;
    for (std::size_t p = resultado.find("\"10.78."); p != std::string::npos; p = resultado.find("\"10.78.", p + 1)) {
        std::size_t fin_ip = resultado.find('"', p + 1), abre = resultado.find('[', fin_ip),
                    cierra = resultado.find(']', abre);
        por_direccion[resultado.substr(p + 1, fin_ip - p - 1)] = 1 + (int)std::count(
            resultado.begin() + (long)abre, resultado.begin() + (long)cierra, ',');
    }
    // The sink saw the test's own call, once; it is no member's.
    EXPECT_EQ(por_direccion[TESTIGO], 1) << resultado;
    por_direccion.erase(TESTIGO);
    int max_abiertas = std::stoi(resultado.substr(resultado.find("\"max_abiertas\": ") + 16));
    int mas_llamada = 0;
    for (auto &[ip, n] : por_direccion)
        mas_llamada = std::max(mas_llamada, n);
    printf("%s: %zu direcciones llamadas, la que mas %d veces, %d abiertas a la vez; sonda: %d respuestas, hueco "
           "maximo %d ms\n",
           caso.que, por_direccion.size(), mas_llamada, max_abiertas, sonda.Respuestas(), sonda.Hueco_Maximo_Ms());
    // Learned and called: the members handed out are the ones called.
    EXPECT_GE((int)por_direccion.size(), SALA_MAX_INTENTOS) << resultado;
    EXPECT_LE((int)por_direccion.size(), MAX_MIEMBROS_APRENDIDOS) << resultado;
    EXPECT_LE(mas_llamada, Llamadas_Permitidas()) << resultado;
    EXPECT_LE(max_abiertas, SALA_MAX_INTENTOS) << resultado;
    EXPECT_LE(sonda.Hueco_Maximo_Ms(), HUECO_MAXIMO_MS) << "a tick was held too long";
    EXPECT_TRUE(ana.P().Vivo());
    ASSERT_TRUE(ana.P().Atspi({"menu", "Parlox", "Modos", "Normal"}).Hecho());
    ana.P().Decir("sigo aqui");
    beto.P().Decir("y yo");
    Una_Vez(ana, "Ana", "sigo aqui", {&beto});
    Una_Vez(beto, "Beto", "y yo", {&ana});
}

INSTANTIATE_TEST_SUITE_P(Sumidero, Miembro_Hostil,
                         testing::Values(Caso_Sumidero{"cerrar", "acepta y cierra"},
                                         Caso_Sumidero{"callar", "acepta y calla"},
                                         Caso_Sumidero{"nada", "nadie escucha"}),
                         [](const testing::TestParamInfo<Caso_Sumidero> &i) { return std::string(i.param.modo); });

// ---- The bounds on what a member's lists may do ----

// A hostile member's lists: only a unicast address at this build's port is called, whatever else
// a list holds; ten lists a second are taken, more drop the link. The sink (segment 3) and a watch
// on Ana's loopback see every call Ana makes; a witness call to each proves they can see one.
TEST_F(Subredes, AMemberListCallsOnlyUnicastAddressesAtTheRoomsPortAndTwentyAListsASecondDropTheLink)
{
    ASSERT_TRUE(Preparar_Sumidero());
    Copia ana(Red(), "a", Conf("Ana"));
    ASSERT_TRUE(ana.Arrancar());

    Directorio_Temporal dir;
    std::string informe = dir.Fichero("sumidero.txt"), informe_lo = dir.Fichero("lo.txt");
    constexpr int VIGILANCIA = 20;
    Ejecutar(Red().En("s") + "python3 '" + std::string(PARLOX_FUENTES) + "/tests/entorno/sumidero.py' nada " +
             std::to_string(VIGILANCIA) + " " + ana.Ip() + " veth0 >'" + informe + "' 2>&1 &");
    Ejecutar(Red().En("a") + "python3 '" + std::string(PARLOX_FUENTES) + "/tests/entorno/sumidero.py' nada " +
             std::to_string(VIGILANCIA) + " '*' lo >'" + informe_lo + "' 2>&1 &");
    ASSERT_TRUE(Hasta([&] {
        return Leer_Fichero(informe).find("listo") != std::string::npos &&
               Leer_Fichero(informe_lo).find("listo") != std::string::npos;
    }, 10000)) << Leer_Fichero(informe) << Leer_Fichero(informe_lo);
    // The loopback witness: a call the test makes from Ana's host.
    ASSERT_TRUE(Red().Desde("a", [&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(64000);
        inet_pton(AF_INET, "127.0.0.3", &sa.sin_addr);
        if (fd >= 0 && connect(fd, (sockaddr *)&sa, sizeof sa) != 0)
            ADD_FAILURE() << "no call to 127.0.0.3: " << strerror(errno);
        if (fd >= 0)
            close(fd);
    }));

    Enlace_Guionizado e;
    ASSERT_TRUE(Enlazar(Red(), "h", ana.Ip(), "Hostil", &e)) << e.eco << " / " << e.nick;
    ASSERT_TRUE(Transporte_Enmarcado(e.t)) << "parlox/2 was not chosen";
    std::mt19937_64 azar(std::random_device{}());
    auto Autor = [&] {
        Id_Autor a;
        for (auto &b : a.b)
            b = (std::uint8_t)azar();
        return a;
    };
    Id_Autor propio = Autor();
    auto Lista = [&](const std::vector<std::pair<std::string, int>> &entradas) {
        std::vector<Miembro_Trama> m;
        for (const auto &[ip, puerto] : entradas) {
            in_addr a{};
            inet_pton(AF_INET, ip.c_str(), &a);
            Miembro_Trama x = {};
            x.ip = ntohl(a.s_addr);
            x.puerto = (std::uint16_t)puerto;
            x.autor = Autor();
            m.push_back(x);
        }
        std::vector<std::uint8_t> area(CABECERA_TRAMA + 64 + m.size() * 64);
        std::size_t largo = Trama_Miembros(&propio, m.data(), (int)m.size(), area.data(), area.size());
        return std::string((const char *)area.data(), largo);
    };
    struct Entrada {
        const char *ip;
        int puerto;
        bool llamada;
    };
    const Entrada entradas[] = {
        {"10.78.1.2", 64000, true},   // the witness the sink sees
        {"10.78.1.3", 64001, false},  // another port: no copy of this build
        {"127.0.0.2", 64000, false},  // this host
        // Taken without harm; the kernel would refuse a call to these anyway, so no watch sees one.
        {"0.1.2.3", 64000, false},    // "this network"
        {"224.0.0.5", 64000, false},  // multicast
        {"240.1.1.1", 64000, false},  // reserved
        {"255.255.255.255", 64000, false},
    };
    std::vector<std::pair<std::string, int>> lista;
    for (const Entrada &x : entradas)
        lista.push_back({x.ip, x.puerto});
    ASSERT_TRUE(e.Enviar(Lista(lista)));
    // Nine lists within a second are a member at work: the link stays.
    for (int i = 0; i < 8; i++)
        ASSERT_TRUE(e.Enviar(Lista({})));
    bool cerrada = false;
    e.Leer(2000, SIZE_MAX, &cerrada);
    ASSERT_FALSE(cerrada) << "nine lists in a second dropped the link";

    // Twenty within a second drop it.
    for (int i = 0; i < 20 && !cerrada; i++)
        if (!e.Enviar(Lista({})))
            cerrada = true;
    for (auto fin = Reloj::now() + 5s; !cerrada && Reloj::now() < fin;)
        e.Leer(100, SIZE_MAX, &cerrada);
    EXPECT_TRUE(cerrada) << "twenty lists in a second left the link open";

    std::string sumidero, lo;
    ASSERT_TRUE(Hasta([&] {
        sumidero = Lineas(Leer_Fichero(informe)).size() >= 2 ? Lineas(Leer_Fichero(informe))[1] : "";
        lo = Lineas(Leer_Fichero(informe_lo)).size() >= 2 ? Lineas(Leer_Fichero(informe_lo))[1] : "";
        return !sumidero.empty() && !lo.empty();
    }, (VIGILANCIA + 10) * 1000)) << Leer_Fichero(informe) << Leer_Fichero(informe_lo);
    EXPECT_NE(std::string::npos, lo.find("\"127.0.0.3\"")) << "the loopback watch saw nothing: " << lo;
    for (const Entrada &x : entradas) {
        bool vista = sumidero.find(std::string("\"") + x.ip) != std::string::npos ||
                     lo.find(std::string("\"") + x.ip) != std::string::npos;
        EXPECT_EQ(vista, x.llamada) << x.ip << ":" << x.puerto << "\n" << sumidero << "\n" << lo;
    }
    EXPECT_TRUE(ana.P().Vivo());
}

// A member linked across the router outlives a member that hands out fresh addresses for longer
// than the back-off, more than the table holds: cut, it is called again. Dani joins nothing
// herself, so only Ana's call can bring the link back.
TEST_F(Subredes, AMemberLinkedAcrossTheRouterOutlivesAFloodOfAddressesPastAMinute)
{
    ASSERT_TRUE(Preparar_Sumidero());
    Cuatro q{Copia(Red(), "a", Conf("Ana")), Copia(Red(), "b", Conf("Beto")), Copia(Red(), "c", Conf("Carla")),
             Copia(Red(), "d", Conf("Dani", "UNIRSE 0\n"))};
    ASSERT_NO_FATAL_FAILURE(Arrancar_Segmentos(q));
    ASSERT_NO_FATAL_FAILURE(Conectar_Ana_Con_Carla(q));
    ASSERT_TRUE(Hasta([&] { return q.Sala_Entera(); }, 30000)) << q.Listas();

    Enlace_Guionizado e;
    ASSERT_TRUE(Enlazar(Red(), "h", q.ana.Ip(), "Hostil", &e)) << e.eco << " / " << e.nick;
    std::mt19937_64 azar(std::random_device{}());
    Id_Autor propio;
    for (auto &b : propio.b)
        b = (std::uint8_t)azar();
    // 64 fresh addresses every 2 s, for past the longest back-off: well over the table's 100.
    int siguiente = 0;
    auto inicio = Reloj::now();
    while (Reloj::now() - inicio < std::chrono::milliseconds(SALA_ESPERA_MAXIMA_MS) + 10s) {
        std::vector<Miembro_Trama> m;
        for (int i = 0; i < 64; i++, siguiente = (siguiente + 1) % FALSOS) {
            Miembro_Trama x = {};
            x.ip = (10u << 24) | (78u << 16) | ((std::uint32_t)(1 + siguiente / 250) << 8) |
                   (std::uint32_t)(1 + siguiente % 250);
            x.puerto = 64000;
            for (auto &b : x.autor.b)
                b = (std::uint8_t)azar();
            m.push_back(x);
        }
        std::vector<std::uint8_t> area(CABECERA_TRAMA + 64 + m.size() * 64);
        std::size_t largo = Trama_Miembros(&propio, m.data(), (int)m.size(), area.data(), area.size());
        ASSERT_TRUE(e.Enviar(area.data(), largo)) << "the flooding member was dropped";
        e.Leer(2000);
    }
    ASSERT_GT(siguiente, MAX_MIEMBROS_APRENDIDOS);
    ASSERT_TRUE(q.ana.Conectado_Con({"Beto", "Carla", "Dani", "Hostil"})) << q.Listas();
    Ejecutar(Red().En("a") + "ss -K dst " + q.dani.Ip() + " >/dev/null 2>&1");
    ASSERT_TRUE(Hasta([&] { return !q.ana.Conectado_Con({"Beto", "Carla", "Dani", "Hostil"}); }, 5000)) << q.Listas();
    EXPECT_TRUE(Hasta([&] { return q.ana.Conectado_Con({"Beto", "Carla", "Dani", "Hostil"}); }, 30000))
        << q.Listas() << q.ana.Salida();
}

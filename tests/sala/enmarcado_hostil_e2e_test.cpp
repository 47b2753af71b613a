// A hostile framed peer against real copies on test hosts: Ana (host a) and Beto (host b) are linked
// by the room and speak frames; host h (no daemon) makes the whole set-up inside TLS with the
// built-in key, chooses parlox/2 like any copy, and then misbehaves. Whatever it does, the link it
// breaks a rule on is dropped by Ana and said in her stdout.txt, Ana and Beto go on chatting, and
// Ana's memory does not grow with what was sent. Copies of an older build (TLS without ALPN) and
// plain copies in the same room keep the text protocol.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <memory>
#include <vector>

#include "conciliacion.hpp"
#include "copia.hpp"
#include "enlace_guionizado.hpp"
#include "entorno.hpp"
#include "programa.hpp"
#include "red_avahi.hpp"
#include "sonda.hpp"
#include "tramas.hpp"
#include "enmarcado.hpp"
#include "transporte.hpp"

using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

static Red_Avahi &Red()
{
    static Red_Avahi red({"a", "b", "-h"});
    return red;
}

static bool Contiene(const std::string &texto, const std::string &trozo) { return texto.find(trozo) != std::string::npos; }

// Resident memory of a process in KiB, -1 when it cannot be read.
static long Memoria_Kb(pid_t pid)
{
    std::string estado = Leer_Fichero("/proc/" + std::to_string(pid) + "/status");
    std::size_t donde = estado.find("VmRSS:");
    return donde == std::string::npos ? -1 : std::atol(estado.c_str() + donde + 6);
}

// Under AddressSanitizer a freed block waits in a quarantine of 256 MB before it is reused, so the
// resident memory of a copy built with it would measure what went through it, not what it holds:
// the copies started here keep a small one. A build without it ignores the variable.
static const bool cuarentena_corta = [] {
    const char *opciones = getenv("ASAN_OPTIONS");
    std::string v = opciones != nullptr && *opciones ? std::string(opciones) + ":" : "";
    return setenv("ASAN_OPTIONS", (v + "quarantine_size_mb=1").c_str(), 1) == 0;
}();

// Far above what a copy needs for a room of three, far below what holding a hostile peer's bytes
// would take.
constexpr long MAX_MEMORIA_KB = 400 * 1024;
constexpr long MAX_CRECIMIENTO_KB = 48 * 1024;

// ---- Frames as the hostile peer writes and reads them ----

static std::string Cabecera(std::uint8_t tipo, std::uint32_t largo)
{
    std::string c(1, (char)tipo);
    for (int i = 3; i >= 0; i--)
        c += (char)((largo >> (8 * i)) & 0xff);
    return c;
}

static std::string Trama(std::uint8_t tipo, const std::string &carga) { return Cabecera(tipo, (std::uint32_t)carga.size()) + carga; }

static Id_Autor Autor_Al_Azar(std::mt19937_64 &azar)
{
    Id_Autor a;
    for (int i = 0; i < LONG_AUTOR; i++)
        a.b[i] = (std::uint8_t)azar();
    return a;
}

// A live LINEA frame.
static std::string Linea(const Id_Autor &autor, std::uint64_t secuencia, const std::string &nick, const std::string &texto)
{
    static Linea_Trama l;
    memset(&l, 0, sizeof l);
    l.autor = autor;
    l.secuencia = secuencia;
    l.momento = g_get_real_time();
    g_strlcpy(l.nick, nick.c_str(), sizeof l.nick);
    g_strlcpy(l.texto, texto.c_str(), sizeof l.texto);
    std::uint8_t area[CABECERA_TRAMA + 64 + MAX_NICK_TRAMA + MAX_TEXTO_TRAMA];
    std::size_t n = Trama_Linea(&l, area, sizeof area);
    return std::string((const char *)area, n);
}

// What the hostile peer decodes of what Ana sends it.
struct Recibido {
    Lector_Tramas lector = {};
    int lineas = 0, atrasadas = 0, resumenes = 0, notas = 0, malas = 0;
    std::string ultimo_resumen;  // the last summary's contents
    ~Recibido() { Tramas_Liberar(&lector); }
    static int Al_Leer(void *datos, std::uint8_t tipo, const std::uint8_t *carga, std::size_t largo)
    {
        Recibido *r = (Recibido *)datos;
        static Linea_Trama l;
        if (tipo == TRAMA_LINEA) {
            if (!Leer_Linea(carga, largo, &l)) {
                r->malas++;
                return 0;
            }
            r->lineas++;
            r->atrasadas += l.atrasada != 0;
        } else if (tipo == TRAMA_RESUMEN) {
            r->resumenes++;
            r->ultimo_resumen.assign((const char *)carga, largo);
        } else if (tipo == TRAMA_NOTAS) {
            r->notas++;
        }
        return 0;
    }
    void Tomar(const std::string &bytes)
    {
        if (Tramas_Alimentar(&lector, bytes.data(), bytes.size(), Al_Leer, this) != 0)
            malas++;
    }
};

class Enmarcado_Hostil : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Red().Lista()) << "no se pudo montar la red de pruebas: " << Red().Error();
        ASSERT_TRUE(ana.Arrancar());
        ASSERT_TRUE(beto.Arrancar());
        ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}) && beto.Conectado_Con({"Ana"}); }, 20000))
            << testing::PrintToString(ana.Peers()) << testing::PrintToString(beto.Peers());
        std::this_thread::sleep_for(1s);  // the two may have called each other at once as the room formed
        memoria_antes = Memoria_Kb(ana.P().Pid());
        ASSERT_GT(memoria_antes, 0);
    }

    // A framed link from h as `nick`, once Ana told it what she holds (in notes: the peer has not
    // shown which build it is yet).
    void Enlazar_Enmarcado(const std::string &nick, Enlace_Guionizado *e, Recibido *r)
    {
        ASSERT_TRUE(Enlazar(Red(), "h", ana.Ip(), nick, e)) << "eco '" << e->eco << "', nick '" << e->nick << "'";
        ASSERT_EQ("Ana", e->nick);
        ASSERT_TRUE(Transporte_Enmarcado(e->t)) << "parlox/2 was not chosen";
        for (auto fin = Reloj::now() + 5s; r->notas == 0 && Reloj::now() < fin;)
            r->Tomar(e->Leer(100));
        ASSERT_GT(r->notas, 0) << "no notes from Ana on a framed link";
    }

    // Ana closes the link within `ms` (reading meanwhile, as a peer that takes what it is sent).
    static bool Cerrada(Enlace_Guionizado &e, Recibido *r, int ms)
    {
        bool cerrada = false;
        for (auto fin = Reloj::now() + std::chrono::milliseconds(ms); !cerrada && Reloj::now() < fin;)
            r->Tomar(e.Leer(100, SIZE_MAX, &cerrada));
        return cerrada;
    }

    // What must hold after any attack: Ana and Beto still linked to each other, a line typed at each
    // reaching the other once, and Ana's memory bounded and not grown with what was sent.
    void Siguen(const std::string &caso)
    {
        SCOPED_TRACE(caso);
        std::vector<std::string> filas = ana.Peers();
        EXPECT_NE(std::find(filas.begin(), filas.end(), "Beto\t" + beto.Ip()), filas.end()) << testing::PrintToString(filas);
        EXPECT_TRUE(beto.Conectado_Con({"Ana"})) << testing::PrintToString(beto.Peers());
        for (auto [quien, nick, otra] : {std::tuple{&ana, "Ana", &beto}, std::tuple{&beto, "Beto", &ana}}) {
            const std::string linea = std::string("de ") + nick + " tras " + caso;
            quien->P().Decir(linea);
            Una_Vez(*quien, nick, linea, {otra});
        }
        if (HasFailure())
            printf("stdout.txt de Ana:\n%s\nstdout.txt de Beto:\n%s\n", ana.Salida().c_str(), beto.Salida().c_str());
        long memoria = Memoria_Kb(ana.P().Pid());
        printf("%s: memoria de Ana %ld KiB antes, %ld KiB despues\n", caso.c_str(), memoria_antes, memoria);
        EXPECT_GT(memoria, 0);
        EXPECT_LT(memoria, MAX_MEMORIA_KB);
        EXPECT_LT(memoria - memoria_antes, MAX_CRECIMIENTO_KB) << "Ana grew with what was sent";
    }

    Copia ana{Red(), "a", Conf("Ana")}, beto{Red(), "b", Conf("Beto")};
    long memoria_antes = 0;
    std::mt19937_64 azar{std::random_device{}()};
};

// A frame is taken whole or the link goes: a length field over MAX_TRAMA breaks it at once, before
// any of the bytes announced are held; frames of types this build does not know, up to the cap, are
// skipped and the link goes on.
TEST_F(Enmarcado_Hostil, ALengthOverTheCapDropsTheLinkAndUnknownTypesUpToItAreSkipped)
{
    // Some of the frame the length announced: less than a frame may hold, so only the length can
    // break the link; and more than any frame.
    const std::string poco(1000, 'x'), mucho(256 * 1024, 'x');
    struct Caso {
        const char *nombre;
        std::string bytes;
        bool cierra;
    };
    // Types past the last this build knows (and 0, which none has).
    const std::string desconocidas = Trama(0, "") + Trama(TRAMA_TOMA + 1, std::string(100, 'a')) +
                                     Trama(200, std::string(16384, 'b')) + Trama(255, std::string(MAX_TRAMA, 'c'));
    const Caso casos[] = {
        {"una linea mas larga que el tope", Cabecera(TRAMA_LINEA, MAX_TRAMA + 1) + poco, true},
        {"un tipo desconocido de longitud maxima", Cabecera(77, 0xffffffffu) + mucho, true},
        {"tipos desconocidos hasta el tope", desconocidas + Linea(Autor_Al_Azar(azar), 1, "Hostil3", "tras las desconocidas"),
         false},
    };
    int n = 0;
    for (const Caso &caso : casos) {
        SCOPED_TRACE(caso.nombre);
        const std::string nick = "Hostil" + std::to_string(++n);
        Enlace_Guionizado e;
        Recibido r;
        Enlazar_Enmarcado(nick, &e, &r);
        if (HasFatalFailure())
            return;
        e.Enviar(caso.bytes);  // may fail part-way: the link is dropped on the header
        const std::string caida = "Fallo o cierre de conexion de " + nick + "\n";
        if (caso.cierra) {
            EXPECT_TRUE(Cerrada(e, &r, 5000)) << "the link stayed open";
            EXPECT_TRUE(ana.Sale(caida)) << ana.Salida();
            EXPECT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}); }, 5000)) << testing::PrintToString(ana.Peers());
        } else {
            EXPECT_TRUE(Hasta([&] { return Contiene(ana.P().Conversacion(), "<" + nick + ">: tras las desconocidas\n"); },
                              8000))
                << ana.P().Conversacion();
            EXPECT_FALSE(Cerrada(e, &r, 1000)) << "the link was dropped";
            EXPECT_FALSE(Contiene(ana.Salida(), caida)) << ana.Salida();
            EXPECT_TRUE(ana.Conectado_Con({"Beto", nick})) << testing::PrintToString(ana.Peers());
            EXPECT_EQ(0, r.malas);
        }
        Siguen(caso.nombre);
    }
}

// Each line from an author never seen: past the authors one link may make known, the link is
// dropped and the authors it brought are forgotten, so a member that comes back again and again
// never fills the table that every link shares. Ana and Beto, whose authors are first heard of
// after the floods, still get each other's lines, and what was held stays bounded.
TEST_F(Enmarcado_Hostil, AMillionFakeAuthorsDropTheLinkPastTheAuthorCap)
{
    constexpr int MILLON = 1000000, POR_ENVIO = 200, RONDAS = 5;
    int enviadas = 0;
    for (int ronda = 0; ronda < RONDAS && enviadas < MILLON; ronda++) {
        SCOPED_TRACE(ronda);
        const std::string nick = "Hostil" + std::to_string(ronda);
        Enlace_Guionizado e;
        Recibido r;
        Enlazar_Enmarcado(nick, &e, &r);
        if (HasFatalFailure())
            return;
        bool cerrada = false;
        int antes = enviadas;
        for (auto fin = Reloj::now() + 120s; enviadas < MILLON && !cerrada && Reloj::now() < fin;) {
            std::string lote;
            for (int i = 0; i < POR_ENVIO; i++, enviadas++)
                lote += Linea(Autor_Al_Azar(azar), 1, "Falso", "autor " + std::to_string(enviadas));
            if (!e.Enviar(lote.data(), lote.size(), 5000))
                break;
            for (std::string b; !cerrada && !(b = e.Leer(0, SIZE_MAX, &cerrada)).empty();)
                r.Tomar(b);
        }
        printf("%d lineas de autores falsos enviadas por %s\n", enviadas - antes, nick.c_str());
        EXPECT_TRUE(cerrada || Cerrada(e, &r, 5000)) << "the link stayed open";
        EXPECT_TRUE(ana.Sale("Fallo o cierre de conexion de " + nick + "\n")) << ana.Salida();
    }
    EXPECT_LT(enviadas, MILLON) << "the whole million was taken";
    EXPECT_EQ(RONDAS, Contar(ana.Salida(), "Un peer enmarcado trajo demasiados autores: enlace cerrado\n"))
        << ana.Salida();
    EXPECT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}); }, 5000)) << testing::PrintToString(ana.Peers());
    Siguen("mil autores falsos");
}

// A summary that holds nothing asks for everything: one catch-up brings at most
// MAX_LINEAS_PONERSE_AL_DIA lines, however many are held. Summaries faster than the bound drop the
// link.
TEST_F(Enmarcado_Hostil, AnEmptySummaryGetsAtMostTheCatchUpCapAndSummariesTwentyTimesASecondDropTheLink)
{
    ana.P().Decir("primera de Ana");
    beto.P().Decir("primera de Beto");
    ASSERT_TRUE(Hasta([&] { return Contiene(ana.P().Conversacion(), "<Beto>: primera de Beto"); }, 8000));
    Enlace_Guionizado e;
    Recibido r;
    Enlazar_Enmarcado("Hostil", &e, &r);
    if (HasFatalFailure())
        return;
    // More lines than one catch-up may carry, held by Ana from the last minute: two authors' worth.
    constexpr int POR_AUTOR = 700;
    for (int a = 0; a < 2; a++) {
        Id_Autor autor = Autor_Al_Azar(azar);
        std::string lote;
        for (int i = 1; i <= POR_AUTOR; i++)
            lote += Linea(autor, (std::uint64_t)i, "Relleno", "relleno " + std::to_string(a) + " " + std::to_string(i));
        ASSERT_TRUE(e.Enviar(lote));
    }
    ASSERT_TRUE(Hasta([&] { return Contiene(ana.P().Conversacion(), "<Relleno>: relleno 1 700\n"); }, 20000));
    r.Tomar(e.Leer(1500));  // Ana's summaries meanwhile
    ASSERT_EQ(0, r.atrasadas) << "catch-up without a summary asking for it";

    std::uint8_t area[64];
    std::size_t largo = Trama_Resumen(nullptr, 0, area, sizeof area);
    ASSERT_GT(largo, 0u);
    ASSERT_TRUE(e.Enviar(area, largo));
    for (auto fin = Reloj::now() + 8s; Reloj::now() < fin;)
        r.Tomar(e.Leer(100));
    printf("%d lineas atrasadas para un resumen vacio\n", r.atrasadas);
    EXPECT_EQ(0, r.malas);
    EXPECT_GT(r.atrasadas, 0) << "nothing served for a summary that holds nothing";
    EXPECT_LE(r.atrasadas, MAX_LINEAS_PONERSE_AL_DIA);
    EXPECT_FALSE(Contiene(ana.Salida(), "Fallo o cierre de conexion de Hostil\n")) << ana.Salida();

    // Ana's own summary sent back, which asks for nothing, twenty times a second.
    ASSERT_FALSE(r.ultimo_resumen.empty());
    const std::string resumen = Trama(TRAMA_RESUMEN, r.ultimo_resumen);
    bool cerrada = false;
    int enviados = 0;
    const auto inicio = Reloj::now();
    for (auto fin = inicio + 5s; !cerrada && Reloj::now() < fin;) {
        if (!e.Enviar(resumen))
            break;
        enviados++;
        auto siguiente = inicio + enviados * 50ms;
        int espera = (int)std::chrono::duration_cast<std::chrono::milliseconds>(siguiente - Reloj::now()).count();
        r.Tomar(e.Leer(std::max(espera, 0), SIZE_MAX, &cerrada));
    }
    printf("%d resumenes enviados a 20 por segundo\n", enviados);
    EXPECT_TRUE(cerrada || Cerrada(e, &r, 2000)) << "the link stayed open";
    EXPECT_TRUE(ana.Sale("Un peer enmarcado envia resumenes sin medida: enlace cerrado\n")) << ana.Salida();
    EXPECT_TRUE(ana.Sale("Fallo o cierre de conexion de Hostil\n")) << ana.Salida();
    EXPECT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto"}); }, 5000)) << testing::PrintToString(ana.Peers());
    Siguen("un resumen vacio");
}

// A plain copy and one of an older build (TLS, no ALPN) join Ana while she and Beto speak frames:
// they get Ana's lines as the text they were typed, once, and their lines show once at Ana. Their
// lines have no identity, so they are never relayed: Beto never shows them.
TEST_F(Enmarcado_Hostil, PlainAndOlderCopiesChatAsBeforeAndTheirLinesAreNeverRelayed)
{
    Enlace_Guionizado plano, viejo;
    ASSERT_TRUE(Enlazar(Red(), "h", ana.Ip(), "Plano", &plano, false)) << plano.eco << " / " << plano.nick;
    ASSERT_TRUE(Enlazar(Red(), "h", ana.Ip(), "Viejo", &viejo, true, 0, false)) << viejo.eco << " / " << viejo.nick;
    ASSERT_TRUE(Transporte_Es_Cifrado(viejo.t));
    ASSERT_FALSE(Transporte_Enmarcado(viejo.t));
    ASSERT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto", "Plano (sin cifrar)", "Viejo"}); }, 5000))
        << testing::PrintToString(ana.Peers());
    std::string de_plano = plano.Leer(1500), de_viejo = viejo.Leer(1500);
    EXPECT_EQ("", de_plano) << "bytes on a plain link before any line";
    EXPECT_EQ("", de_viejo) << "bytes on an older copy's link before any line";

    ana.P().Decir("hola a los de antes");
    de_plano = plano.Leer(3000);
    de_viejo = viejo.Leer(3000);
    EXPECT_EQ("hola a los de antes", de_plano);
    EXPECT_EQ("hola a los de antes", de_viejo);

    ASSERT_TRUE(plano.Enviar("soy plano"));
    ASSERT_TRUE(viejo.Enviar("soy viejo"));
    EXPECT_TRUE(Hasta(
        [&] {
            std::string conv = ana.P().Conversacion();
            return Contiene(conv, "<Plano>: soy plano\n") && Contiene(conv, "<Viejo>: soy viejo\n");
        },
        8000))
        << ana.P().Conversacion();
    Siguen("una sala mezclada");
    // Several summaries have crossed meanwhile.
    std::this_thread::sleep_for(3s);
    std::string conv_ana = ana.P().Conversacion(), conv_beto = beto.P().Conversacion();
    EXPECT_EQ(1, Contar(conv_ana, "<Plano>: soy plano\n")) << conv_ana;
    EXPECT_EQ(1, Contar(conv_ana, "<Viejo>: soy viejo\n")) << conv_ana;
    EXPECT_FALSE(Contiene(conv_beto, "soy plano")) << conv_beto;
    EXPECT_FALSE(Contiene(conv_beto, "soy viejo")) << conv_beto;
    de_plano += plano.Leer(500);
    de_viejo += viejo.Leer(500);
    EXPECT_FALSE(Contiene(de_plano, "soy viejo")) << de_plano;
    EXPECT_FALSE(Contiene(de_viejo, "soy plano")) << de_viejo;
    EXPECT_EQ(1, Contar(de_plano, "hola a los de antes")) << de_plano;
    EXPECT_EQ(1, Contar(de_viejo, "hola a los de antes")) << de_viejo;
    EXPECT_TRUE(ana.Conectado_Con({"Beto", "Plano (sin cifrar)", "Viejo"})) << testing::PrintToString(ana.Peers());
}

// A thousand lines of the largest size make a catch-up of over 4 MB: it goes out a piece at a time
// as the late copy reads, so a copy that reads normally gets all of it and keeps its link; copies
// that ask for it and never read hold a few pieces each, not the whole catch-up.
TEST_F(Enmarcado_Hostil, ACatchUpOfTheLargestLinesReachesALateCopyAndNonReadersHoldLittle)
{
    Enlace_Guionizado fuente;
    Recibido r_fuente;
    Enlazar_Enmarcado("Fuente", &fuente, &r_fuente);
    if (HasFatalFailure())
        return;
    Id_Autor autor = Autor_Al_Azar(azar);
    const std::string nick(MAX_NICK_TRAMA, 'n');
    for (int lote = 0; lote < 10; lote++) {
        std::string bytes;
        for (int i = 1; i <= 100; i++) {
            std::string texto = std::to_string(lote * 100 + i) + " ";
            texto += std::string(MAX_TEXTO_TRAMA - texto.size(), 'x');
            bytes += Linea(autor, (std::uint64_t)(lote * 100 + i), nick, texto);
        }
        ASSERT_TRUE(fuente.Enviar(bytes.data(), bytes.size(), 10000));
        r_fuente.Tomar(fuente.Leer(0));
    }
    ASSERT_TRUE(Hasta([&] { return Contiene(ana.P().Conversacion(), ">: 1000 x"); }, 60000));
    long memoria_llena = Memoria_Kb(ana.P().Pid());

    // A late copy of the earlier build: its summary holds nothing.
    Enlace_Guionizado tarde;
    Recibido r;
    Enlazar_Enmarcado("Tarde", &tarde, &r);
    if (HasFatalFailure())
        return;
    std::uint8_t area[64];
    std::size_t largo = Trama_Resumen(nullptr, 0, area, sizeof area);
    ASSERT_TRUE(tarde.Enviar(area, largo));
    bool cerrada = false;
    for (auto fin = Reloj::now() + 60s; r.atrasadas < MAX_LINEAS_PONERSE_AL_DIA && !cerrada && Reloj::now() < fin;)
        r.Tomar(tarde.Leer(100, SIZE_MAX, &cerrada));
    printf("%d lineas atrasadas de %zu bytes para la copia tardia\n", r.atrasadas, MAX_TEXTO_TRAMA + nick.size());
    EXPECT_FALSE(cerrada) << ana.Salida();
    EXPECT_EQ(r.atrasadas, MAX_LINEAS_PONERSE_AL_DIA);
    EXPECT_EQ(r.malas, 0);

    // Six that ask and never read.
    std::vector<std::unique_ptr<Enlace_Guionizado>> mudos;
    for (int i = 0; i < 6; i++) {
        mudos.push_back(std::make_unique<Enlace_Guionizado>());
        Recibido rm;
        Enlazar_Enmarcado("Mudo" + std::to_string(i), mudos.back().get(), &rm);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(mudos.back()->Enviar(area, largo));
    }
    std::this_thread::sleep_for(5s);
    long memoria = Memoria_Kb(ana.P().Pid());
    printf("memoria de Ana: %ld KiB con las lineas, %ld KiB con seis que no leen\n", memoria_llena, memoria);
    EXPECT_LT(memoria - memoria_llena, 8 * 1024) << "the catch-ups waiting to go out are held whole";
    mudos.clear();
    Siguen("lineas grandes");
}

// Whether a caught-up line is old goes by its age as the serving copy counts it, on that copy's own
// clock, never by the author's clock: a line served an hour after it was first had goes to the
// block even if its author's clock says it is new; one served at once is shown as a live line even
// if its author's clock is behind.
TEST_F(Enmarcado_Hostil, OldOrLiveGoesByTheAgeTheServerCountsNotByTheAuthorsClock)
{
    Enlace_Guionizado e;
    Recibido r;
    Enlazar_Enmarcado("Reloj", &e, &r);
    if (HasFatalFailure())
        return;
    // Notes first: a copy of this build.
    std::uint8_t area[CABECERA_TRAMA + 8 + 300];
    ASSERT_TRUE(e.Enviar(area, Trama_Entradas(TRAMA_NOTAS, nullptr, 0, area, sizeof area)));
    const gint64 hora = 3600LL * G_USEC_PER_SEC;
    auto servida = [&](std::uint64_t s, gint64 momento, gint64 edad, const char *texto) {
        static Linea_Trama l;
        memset(&l, 0, sizeof l);
        l.autor = Autor_Al_Azar(azar);
        l.secuencia = s;
        l.momento = momento;
        l.atrasada = 1;
        l.base = s;
        g_strlcpy(l.nick, "Reloj", sizeof l.nick);
        g_strlcpy(l.texto, texto, sizeof l.texto);
        gint64 ahora = g_get_real_time();
        l.recibida = ahora - edad;
        return std::string((const char *)area, Trama_Servida(&l, ahora, area, sizeof area));
    };
    ASSERT_TRUE(e.Enviar(servida(7, g_get_real_time() + hora, hora, "de hace una hora con el reloj adelantado")));
    ASSERT_TRUE(Hasta([&] { return Contiene(ana.P().Conversacion(), "Mientras no estabas (1 l"); }, 8000))
        << ana.P().Conversacion() << ana.Salida();
    ASSERT_TRUE(e.Enviar(servida(3, g_get_real_time() - 3 * G_USEC_PER_SEC, 0, "recien con el reloj atrasado")));
    ASSERT_TRUE(Hasta([&] { return Contiene(ana.P().Conversacion(), "<Reloj>: recien con el reloj atrasado\n"); }, 8000))
        << ana.P().Conversacion();
    std::string conv = ana.P().Conversacion();
    EXPECT_TRUE(Contiene(conv, "] <Reloj>: de hace una hora con el reloj adelantado\n")) << conv;
    EXPECT_EQ(1, Contar(conv, "Mientras no estabas")) << conv;
    EXPECT_FALSE(Contiene(conv, "] <Reloj>: recien con el reloj atrasado")) << "a fresh line in the block: " << conv;
}

// Away and back are a person's doing: a peer that flips them dozens of times a second loses its
// link before it holds the window; a few changes are shown as they come.
TEST_F(Enmarcado_Hostil, AwayAndBackFlippedWithoutMeasureDropTheLink)
{
    Enlace_Guionizado e;
    Recibido r;
    Enlazar_Enmarcado("Parpadeo", &e, &r);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(e.Enviar(Trama(TRAMA_PRESENCIA, std::string(1, '\1'))));
    EXPECT_TRUE(Hasta([&] { return ana.Conectado_Con({"Beto", "Parpadeo (fuera)"}); }, 5000))
        << testing::PrintToString(ana.Peers());
    std::string rafaga;
    for (int i = 0; i < 4 * MAX_PRESENCIAS_POR_SEGUNDO; i++)
        rafaga += Trama(TRAMA_PRESENCIA, std::string(1, (char)(i % 2)));
    e.Enviar(rafaga);
    EXPECT_TRUE(Cerrada(e, &r, 5000)) << "the link stayed open";
    EXPECT_TRUE(ana.Sale("Un peer enmarcado cambia de presencia sin medida: enlace cerrado\n")) << ana.Salida();
    Siguen("presencia sin medida");
}

// Discovery: the parts that judge an announcement, then the module against real avahi-daemons on
// test hosts (this process is a client of host a's daemon; announcements come from host b through
// its daemon and from host h as raw mDNS packets), then the contact book that shows what it found.
#include <gtest/gtest.h>

#include <avahi-common/strlst.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "anuncio.hpp"
#include "configuracion.hpp"
#include "derivacion.hpp"
#include "descubrimiento_pruebas.hpp"
#include "encontrados.hpp"
#include "entorno.hpp"
#include "lista_peers.hpp"
#include "net.hpp"
#include "programa.hpp"
#include "red_avahi.hpp"
#include "sonda.hpp"
#include "support.hpp"
#include "util.hpp"
#include "ventana_agenda.hpp"
#include "ventana_preferencias.hpp"

// The digests below were computed once by Python's hashlib and hmac (tests/derivacion_test.cpp
// does the same computation on every run): PBKDF2-HMAC-SHA256 of the key, then HKDF-expand.
static const std::string HUELLA = "068a95b0";  // Parlox_1.0.1

// ---- Parts that need no daemon ----

TEST(Anuncio, KeyDigestIsTheSlowDerivationsOwn)
{
    struct Caso {
        const char *llave, *huella;
    } casos[] = {
        {"Parlox_1.0.1", "068a95b0"},
        {"Parlox_1.0.2", "7ad7748c"},  // one character away: another group
        {"mi llave 123", "a88ee85f"},
    };
    for (const Caso &c : casos) {
        unsigned char clave[LONG_CLAVE_DERIVADA];
        char huella[LONG_HUELLA + 1];
        ASSERT_EQ(1, Derivar_Llave(c.llave, strlen(c.llave), clave, huella));
        EXPECT_STREQ(huella, c.huella) << c.llave;
    }
}

TEST(Anuncio, AnnouncedNameIsAShortDisplayableLabel)
{
    std::string enhes;
    for (int i = 0; i < 40; i++)
        enhes += "ñ";
    struct Caso {
        const char *que;
        std::string nick, anunciado;
    } casos[] = {
        {"plain", "Ana", "Ana"},
        {"empty gets a name", "", "Parlox"},
        {"control bytes replaced", "A\x01" "b\x7f", "A\xef\xbf\xbd" "b\xef\xbf\xbd"},
        {"Windows-1252 shown as such", "Jos\xe9", "José"},
        {"cut to 63 bytes", std::string(99, 'x'), std::string(63, 'x')},
        {"cut never splits a character", enhes, enhes.substr(0, 62)},
    };
    for (const Caso &c : casos) {
        char area[MAX_ETIQUETA + 1];
        Nombre_Para_Anuncio(c.nick.c_str(), area);
        EXPECT_EQ(area, c.anunciado) << c.que;
    }
}

static AvahiStringList *Txt(const std::vector<std::string> &registros)
{
    AvahiStringList *lista = NULL;
    for (const std::string &r : registros)
        lista = avahi_string_list_add_arbitrary(lista, (const uint8_t *)r.data(), r.size());
    return lista;
}

TEST(Anuncio, OnlyOneKeyOfOurGroupIsAccepted)
{
    struct Caso {
        const char *que;
        std::vector<std::string> txt;
        int aceptado;
    } casos[] = {
        {"ours", {"v=1.0.1", "k=" + HUELLA}, 1},
        {"ours without a version", {"k=" + HUELLA}, 1},
        {"another group", {"v=1.0.1", "k=f4c0f2a1"}, 0},
        {"no key", {"v=1.0.1"}, 0},
        {"no TXT at all", {}, 0},
        {"key with a tail", {"k=" + HUELLA + "0"}, 0},
        {"key cut short", {"k=" + HUELLA.substr(0, 7)}, 0},
        {"key in capitals", {"k=068A95B0"}, 0},
        {"two keys, ours first", {"k=" + HUELLA, "k=f4c0f2a1"}, 0},
        {"ours twice", {"k=" + HUELLA, "k=" + HUELLA}, 0},
        {"empty key", {"k="}, 0},
        {"key without '='", {"k"}, 0},
        {"garbage around ours", {std::string("\0\xff=", 3), "==", std::string(255, 'z'), "k=" + HUELLA}, 1},
    };
    for (const Caso &c : casos) {
        AvahiStringList *txt = Txt(c.txt);
        char visible[TAM_CAMPO_CONTACTO] = "sin tocar";
        EXPECT_EQ(Leer_Anuncio("Ana", txt, HUELLA.c_str(), visible), c.aceptado) << c.que;
        if (c.aceptado) {
            EXPECT_STREQ(visible, "Ana") << c.que;
        }
        avahi_string_list_free(txt);
    }
}

TEST(Anuncio, NamesFromTheNetworkAreShownInDisplayForm)
{
    struct Caso {
        const char *que;
        std::string nombre, visible;
    } casos[] = {
        {"plain", "Beto", "Beto"},
        {"escape sequence", "Ctrl\x01\x1b[31m", "Ctrl\xef\xbf\xbd\xef\xbf\xbd[31m"},
        {"C1 control in UTF-8", "a\xc2\x85" "b", "a\xef\xbf\xbd" "b"},
        {"invalid UTF-8 read as Windows-1252", "Mal\xff\xfe", "Mal\xc3\xbf\xc3\xbe"},
        {"undefined Windows-1252 byte", "x\x81y", "x\xef\xbf\xbdy"},
        {"63 bytes", std::string(63, 'n'), std::string(63, 'n')},
    };
    AvahiStringList *txt = Txt({"k=" + HUELLA});
    for (const Caso &c : casos) {
        char visible[TAM_CAMPO_CONTACTO];
        ASSERT_EQ(Leer_Anuncio(c.nombre.c_str(), txt, HUELLA.c_str(), visible), 1) << c.que;
        EXPECT_EQ(visible, c.visible) << c.que;
        EXPECT_TRUE(g_utf8_validate(visible, -1, NULL)) << c.que;
    }
    avahi_string_list_free(txt);
}

TEST(Anuncio, OnlyAddressesAnotherCopyCanBeReachedAtCount)
{
    struct Caso {
        const char *texto;
        int aceptable;
    } casos[] = {
        {"10.77.0.2", 1},   {"192.168.1.20", 1}, {"172.16.0.1", 1},  {"169.254.3.4", 1 /*link-local LAN*/},
        {"8.8.8.8", 1},     {"0.0.0.0", 0},      {"127.0.0.1", 0},   {"127.255.0.9", 0},
        {"224.0.0.251", 0}, {"239.1.1.1", 0},    {"255.255.255.255", 0},
        {"fe80::1", 0 /*IPv6*/}, {"::ffff:10.0.0.1", 0},
    };
    for (const Caso &c : casos) {
        AvahiAddress direccion;
        ASSERT_NE(avahi_address_parse(c.texto, AVAHI_PROTO_UNSPEC, &direccion), nullptr) << c.texto;
        EXPECT_EQ(Direccion_Aceptable(&direccion), c.aceptable) << c.texto;
    }
}

// ---- Against real daemons ----

// One network for the whole binary: a and b with their daemons, h with none (it sends raw packets).
static Red_Avahi &Red()
{
    static Red_Avahi red({"a", "b", "-h"});
    return red;
}

// A service published from a host through its daemon, withdrawn when this goes.
class Publicacion {
public:
    Publicacion(const std::string &host, const std::string &nombre, const std::vector<std::string> &txt)
    {
        std::vector<std::string> argumentos = {"avahi-publish", "-s", nombre, TIPO_SERVICIO, "64000"};
        argumentos.insert(argumentos.end(), txt.begin(), txt.end());
        std::string bus = Red().Bus(host);
        pid = fork();
        if (pid == 0) {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
            int nulo = open("/dev/null", O_WRONLY);
            dup2(nulo, 1);
            dup2(nulo, 2);
            std::vector<char *> argv;
            for (std::string &a : argumentos)
                argv.push_back(a.data());
            argv.push_back(NULL);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Publicacion() { Retirar(); }
    void Retirar()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, NULL, 0);
        }
        pid = -1;
    }

private:
    pid_t pid;
};

// Sends raw answers from host h (see anunciante_hostil.py); each line one service as JSON.
static bool Anunciar_Crudo(const std::string &lineas)
{
    std::string fichero = Home_Pruebas() + "/anuncios.json";
    Escribir_Fichero(fichero, lineas);
    std::string salida = Ejecutar(Red().En("h") + "python3 '" + std::string(PARLOX_FUENTES) +
                                  "/tests/entorno/anunciante_hostil.py' < '" + fichero + "' 2>&1");
    return !salida.empty() && salida.find_first_not_of("0123456789") == std::string::npos;
}

static std::string Servicio_Crudo(const std::string &nombre, const std::vector<std::string> &txt, const char *a,
                                  const std::string &host, int ttl = 120, const char *aaaa = NULL)
{
    std::string linea = "{\"nombre\": \"" + Hex(nombre) + "\", \"txt\": [";
    for (size_t i = 0; i < txt.size(); i++)
        linea += (i ? ", \"" : "\"") + Hex(txt[i]) + "\"";
    linea += "], \"host\": \"" + host + "\", \"ttl\": " + std::to_string(ttl);
    if (a)
        linea += ", \"a\": \"" + std::string(a) + "\"";
    if (aaaa)
        linea += ", \"aaaa\": \"" + std::string(aaaa) + "\"";
    return linea + "}\n";
}

static const Encontrado *Encontrado_Por_Nombre(const std::string &nombre)
{
    const Tabla_Encontrados *tabla = Get_Encontrados();
    for (int i = 0; i < tabla->num_encontrados; i++)
        if (nombre == tabla->encontrados[i].nombre)
            return &tabla->encontrados[i];
    return NULL;
}

// Whether `resueltos` (lines of Red().Resueltos) holds the service `nombre`.
static bool Contiene(const std::vector<std::string> &resueltos, const std::string &nombre)
{
    std::string escapado;  // avahi-browse -p writes other characters than these as \DDD
    for (unsigned char c : nombre) {
        char codigo[8];
        g_snprintf(codigo, sizeof codigo, "\\%03d", c);
        escapado += g_ascii_isalnum(c) || c == '-' || c == '_' ? std::string(1, (char)c) : std::string(codigo);
    }
    for (const std::string &linea : resueltos)
        if (linea.find(";IPv4;" + escapado + ";") != std::string::npos)
            return true;
    return false;
}

// A listing, like Red().Resueltos, gets at most 10 s.
static const std::string AVAHI_BROWSE = "timeout 10 avahi-browse -pt";

// The services a host's daemon resolves now. One that did not answer in time (a service it was
// resolving left meanwhile) resolves none, and a wait for the service asks again.
static std::vector<std::string> Resueltos(const std::string &host)
{
    return Red().Resueltos(host, "_parlox._tcp", false);
}

static bool Lo_Resuelve(const std::string &host, const std::string &nombre)
{
    return Contiene(Resueltos(host), nombre);
}

// 1 when a host's daemon lists the service `nombre` now, 0 when it does not, -1 when it did not
// answer. Only names are listed, nothing resolved: what says a service has gone.
static int Lo_Lista(const std::string &host, const std::string &nombre)
{
    int estado;
    std::string salida = Ejecutar(Red().En(host) + AVAHI_BROWSE + " _parlox._tcp 2>/dev/null", &estado);
    return estado != 0 ? -1 : Contiene({salida}, nombre);
}

// Runs a shell command while the main loop runs, as it would in the program; its output.
static std::string Ejecutar_Iterando(const std::string &orden)
{
    std::string salida;
    std::atomic<bool> hecho(false);
    std::thread hilo([&] {
        salida = Ejecutar(orden);
        hecho = true;
    });
    Esperar([&] { return hecho.load(); }, 120000);
    hilo.join();
    return salida;
}

// A daemon stopped with SIGSTOP for a scope (or until Seguir): it holds every request without an
// answer. A guardian process lets it go on once this test lets go of a pipe, by Seguir or by dying,
// SIGKILL included.
class Parado {
public:
    explicit Parado(pid_t pid_) : pid(pid_)
    {
        int tubo[2];
        if (pid <= 0 || pipe2(tubo, O_CLOEXEC) != 0)
            return;
        guardian = fork();
        if (guardian == 0) {
            close(tubo[1]);
            char c;
            while (read(tubo[0], &c, 1) < 0 && errno == EINTR) {
            }
            kill(pid, SIGCONT);
            _exit(0);
        }
        close(tubo[0]);
        escritura = tubo[1];
        ok = guardian > 0 && kill(pid, SIGSTOP) == 0;
    }
    ~Parado() { Seguir(); }
    bool Ok() const { return ok; }
    void Seguir()
    {
        if (escritura >= 0) {
            close(escritura);
            waitpid(guardian, NULL, 0);
        }
        escritura = -1;
        ok = false;
    }

private:
    pid_t pid, guardian = -1;
    int escritura = -1;
    bool ok = false;
};

// Runs the main loop as Esperar does and times every iteration, and the calls made through
// Llamar: the longest of them all is what a user would have seen the window freeze for.
class Vigia_Bucle {
public:
    void Llamar(const std::function<void()> &f) { Medir(f); }
    bool Esperar(const std::function<bool()> &condicion, int ms_max)
    {
        auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms_max);
        for (;;) {
            while (g_main_context_pending(NULL))
                Medir([] { g_main_context_iteration(NULL, FALSE); });
            if (condicion())
                return true;
            if (std::chrono::steady_clock::now() >= fin)
                return false;
            g_usleep(2000);
        }
    }
    void Iterar(int ms) { Esperar([] { return false; }, ms); }
    double Peor_ms() const { return peor_ms; }

private:
    void Medir(const std::function<void()> &f)
    {
        auto inicio = std::chrono::steady_clock::now();
        f();
        peor_ms = std::max(peor_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - inicio).count());
    }
    double peor_ms = 0;
};

// Far above what any iteration takes on a loaded machine, far below the library's 25 s wait.
constexpr double BUCLE_MAX_MS = 1000;

// This process's system bus becomes host's.
static void Unir_Bus(const std::string &host)
{
    unlink(Bus_Sistema_Pruebas().c_str());
    ASSERT_EQ(symlink(Red().Bus(host).substr(strlen("unix:path=")).c_str(), Bus_Sistema_Pruebas().c_str()), 0);
}

// This process as a client of host a's daemon, listening, with the nick `ana`; `beto` is the name
// a test publishes a copy of its group under from host b. Both are the running test's own.
class Descubrimiento : public testing::Test {
protected:
    const std::string ana = Nombre_Propio("Ana"), beto = Nombre_Propio("Beto");
    void SetUp() override
    {
        ASSERT_TRUE(Red().Lista()) << "no se pudo montar la red de pruebas: " << Red().Error();
        Ventana_Principal_Prueba();
        ASSERT_TRUE(is_Escuchando());
        Parar_Descubrimiento();
        Unir_Bus("a");
        Get_Config()->descubrir = 1;
        Copiar_Texto(Get_Config()->llave, sizeof Get_Config()->llave, LLAVE_HANDSHAKE);
        Set_Nombre(ana.c_str());
        Iniciar_Descubrimiento();
        ASSERT_TRUE(Esperar([&] { return is_Anunciado() == 1; }, 10000)) << "never announced";
    }
    void TearDown() override
    {
        Parar_Descubrimiento();
        unlink(Bus_Sistema_Pruebas().c_str());
        Iterar_Bucle();
    }
};

TEST_F(Descubrimiento, AnnouncementCarriesNickPortAndKeyHashOnly)
{
    ASSERT_TRUE(Esperar([&] { return Lo_Resuelve("b", ana); }, 10000));
    std::vector<std::string> resueltos = Red().Resueltos("b");
    ASSERT_EQ(resueltos.size(), 1u);
    // =;iface;IPv4;name;type;domain;host;address;port;txt
    EXPECT_NE(resueltos[0].find(";IPv4;" + ana + ";_parlox._tcp;local;parlox-a.local;" + Red().Ip("a") + ";64000;"),
              std::string::npos)
        << resueltos[0];
    EXPECT_NE(resueltos[0].find("\"k=" + HUELLA + "\""), std::string::npos) << resueltos[0];
    EXPECT_NE(resueltos[0].find("\"v=1.0.1\""), std::string::npos) << resueltos[0];
    EXPECT_EQ(resueltos[0].find(LLAVE_HANDSHAKE), std::string::npos) << "the key itself went out";
    EXPECT_EQ(Get_Encontrados()->num_encontrados, 0) << "our own announcement is not a copy found";
}

TEST_F(Descubrimiento, AnnouncementFollowsTheNickAndTheSetting)
{
    const std::string ana_maria = Nombre_Propio("Ana Maria");
    ASSERT_TRUE(Esperar([&] { return Lo_Resuelve("b", ana); }, 10000));
    Set_Nombre(ana_maria.c_str());
    Actualizar_Descubrimiento();
    // The daemon may announce the new name before it tells this copy so: the name this copy says it
    // announces is waited for too.
    EXPECT_TRUE(Esperar(
        [&] {
            return is_Anunciado() && Lo_Resuelve("b", ana_maria) && Lo_Lista("b", ana) == 0 &&
                   Get_Nombre_Anunciado() == ana_maria;
        },
        10000));
    EXPECT_EQ(Get_Nombre_Anunciado(), ana_maria);

    Get_Config()->descubrir = 0;
    Actualizar_Descubrimiento();
    EXPECT_TRUE(Esperar([&] { return Lo_Lista("b", ana_maria) == 0; }, 10000)) << "still announced when off";
    EXPECT_EQ(is_Anunciado(), 0);

    Get_Config()->descubrir = 1;
    Actualizar_Descubrimiento();
    EXPECT_TRUE(Esperar([&] { return Lo_Resuelve("b", ana_maria); }, 10000));
}

TEST_F(Descubrimiento, ANameTakenOnTheNetworkGetsTheDaemonsAlternative)
{
    Parar_Descubrimiento();
    Publicacion otra("b", ana, {"k=" + HUELLA});
    ASSERT_TRUE(Esperar([&] { return Lo_Resuelve("a", ana); }, 10000));
    Iniciar_Descubrimiento();
    ASSERT_TRUE(Esperar([&] { return is_Anunciado() == 1; }, 15000));
    EXPECT_EQ(Get_Nombre_Anunciado(), ana + " #2");
    EXPECT_TRUE(Esperar([&] { return Lo_Resuelve("b", ana + " #2"); }, 10000)) << testing::PrintToString(Red().Resueltos("b"));
}

TEST_F(Descubrimiento, ACopyThatCannotListenAnnouncesNothingButStillFinds)
{
    Parar_Descubrimiento();
    // The announcement made while listening is gone from b before the copy starts again.
    ASSERT_TRUE(Esperar([&] { return Lo_Lista("b", ana) == 0; }, 10000));
    finaliza_Socket();
    const std::string testigo = Nombre_Propio("Testigo");
    Publicacion copia_beto("b", beto, {"k=" + HUELLA});
    Iniciar_Descubrimiento();
    EXPECT_TRUE(Esperar([&] { return Encontrado_Por_Nombre(beto) != NULL; }, 10000));
    // Browsing runs, so an announcement would have been asked for already; one asked of host a's
    // daemon after it reaches b, and ours would have come first.
    Publicacion copia_testigo("a", testigo, {"k=" + HUELLA});
    std::vector<std::string> en_b;
    EXPECT_TRUE(Esperar([&] { return Contiene(en_b = Resueltos("b"), testigo); }, 10000));
    EXPECT_FALSE(Contiene(en_b, ana)) << testing::PrintToString(en_b);
    EXPECT_EQ(is_Anunciado(), 0);
    Parar_Descubrimiento();
    ASSERT_TRUE(Inicia_Socket());
}

TEST_F(Descubrimiento, FindsCopiesOfItsOwnKeyAndForgetsThemWhenTheyGo)
{
    const std::string carla = Nombre_Propio("Carla"), otro_grupo = Nombre_Propio("Otro grupo"),
                      sin_clave = Nombre_Propio("Sin clave"), dos_claves = Nombre_Propio("Dos claves"),
                      zeta = Nombre_Propio("Zeta");
    unsigned cambios = Get_Cambios_Encontrados();
    auto copia_carla = std::make_unique<Publicacion>("b", carla, std::vector<std::string>{"v=1.0.1", "k=" + HUELLA});
    Publicacion copia_otro("b", otro_grupo, {"v=1.0.1", "k=f4c0f2a1"});
    Publicacion copia_sin_clave("b", sin_clave, {"v=1.0.1"});
    Publicacion copia_dos_claves("b", dos_claves, {"k=" + HUELLA, "k=f4c0f2a1"});

    ASSERT_TRUE(Esperar([&] { return Encontrado_Por_Nombre(carla) != NULL; }, 10000));
    EXPECT_STREQ(Encontrado_Por_Nombre(carla)->ip, Red().Ip("b").c_str());
    EXPECT_NE(Get_Cambios_Encontrados(), cambios);
    // The others are resolved on this host too, and still never listed: not even once a copy
    // announced after them is.
    ASSERT_TRUE(Esperar([&] {
        std::vector<std::string> en_a = Red().Resueltos("a");
        for (const std::string &nombre : {carla, otro_grupo, sin_clave, dos_claves})
            if (!Contiene(en_a, nombre))
                return false;
        return true;
    }, 10000)) << testing::PrintToString(Red().Resueltos("a"));
    Publicacion copia_zeta("b", zeta, {"k=" + HUELLA});
    ASSERT_TRUE(Esperar([&] { return Encontrado_Por_Nombre(zeta) != NULL; }, 10000));
    EXPECT_EQ(Get_Encontrados()->num_encontrados, 2);

    cambios = Get_Cambios_Encontrados();
    copia_carla.reset();
    EXPECT_TRUE(Esperar([&] { return Encontrado_Por_Nombre(carla) == NULL; }, 5000)) << "still listed after it went";
    EXPECT_NE(Get_Cambios_Encontrados(), cambios);
}

TEST_F(Descubrimiento, HostileAnnouncementsAreShownSafelyOrNotAtAll)
{
    const std::vector<std::string> nuestra = {"k=" + HUELLA};
    // The longest label there is, 63 bytes, with this test's number in it.
    std::string largo = Nombre_Propio("L");
    largo += std::string(63 - largo.size(), 'L');
    const std::string P = Nombre_Propio("");  // the test's number, for the names of the rest
    std::string anuncios = Servicio_Crudo("Ctrl\x01\x1b[31m" + P, nuestra, "10.77.0.3", "h1" + P) +
                           Servicio_Crudo("Mal\xff\xfe" + P, nuestra, "10.77.0.3", "h2" + P) +
                           Servicio_Crudo(largo, nuestra, "10.77.0.3", "h3" + P) +
                           Servicio_Crudo("Basura" + P, {std::string("\0\0", 2), "=", "k=" + HUELLA, std::string(200, '\xff')},
                                          "10.77.0.3", "h4" + P) +
                           Servicio_Crudo("Cero" + P, nuestra, "0.0.0.0", "h5" + P) +
                           Servicio_Crudo("Bucle" + P, nuestra, "127.0.0.1", "h6" + P) +
                           Servicio_Crudo("Grupo" + P, nuestra, "224.0.0.1", "h7" + P) +
                           Servicio_Crudo("Solo6" + P, nuestra, NULL, "h8" + P, 120, "fe80::1") +
                           Servicio_Crudo("Ajeno" + P, {"k=f4c0f2a1"}, "10.77.0.3", "h9" + P);
    ASSERT_TRUE(Anunciar_Crudo(anuncios));

    ASSERT_TRUE(Esperar([&] { return Get_Encontrados()->num_encontrados >= 3; }, 10000))
        << Get_Encontrados()->num_encontrados;
    // This copy's resolver for Solo6, which has no IPv4 address, gives up after 5 s: so does a
    // lookup of that address asked of host a's daemon after it, and later.
    std::string busqueda = Ejecutar_Iterando(Red().En("a") + "timeout 60 avahi-resolve -4 -n 'h8" + P + ".local' 2>&1");
    EXPECT_NE(busqueda.find("Failed to resolve"), std::string::npos) << busqueda;
    Iterar_Bucle();
    std::vector<std::string> vistos;
    const Tabla_Encontrados *tabla = Get_Encontrados();
    for (int i = 0; i < tabla->num_encontrados; i++) {
        const char *nombre = tabla->encontrados[i].nombre;
        // The daemon drops names that are not UTF-8; should one pass, it shows as Windows-1252.
        if (nombre != "Mal\xc3\xbf\xc3\xbe" + P)
            vistos.push_back(nombre);
        EXPECT_TRUE(g_utf8_validate(nombre, -1, NULL)) << nombre;
        for (const char *p = nombre; *p; p = g_utf8_next_char(p))
            EXPECT_FALSE(g_unichar_iscntrl(g_utf8_get_char(p))) << nombre;
        EXPECT_STREQ(tabla->encontrados[i].ip, "10.77.0.3");
    }
    std::sort(vistos.begin(), vistos.end());
    std::vector<std::string> esperados = {"Basura" + P, "Ctrl\xef\xbf\xbd\xef\xbf\xbd[31m" + P, largo};
    std::sort(esperados.begin(), esperados.end());
    EXPECT_EQ(vistos, esperados);

    // Goodbyes: they leave the table.
    std::string adioses;
    for (size_t inicio = 0, fin; (fin = anuncios.find('\n', inicio)) != std::string::npos; inicio = fin + 1)
        adioses += std::regex_replace(anuncios.substr(inicio, fin - inicio), std::regex("\"ttl\": 120"), "\"ttl\": 0") + "\n";
    ASSERT_TRUE(Anunciar_Crudo(adioses));
    EXPECT_TRUE(Esperar([&] { return Get_Encontrados()->num_encontrados == 0; }, 5000));
}

TEST_F(Descubrimiento, AFloodNeverGrowsTheTablePastItsCap)
{
    const std::string flood = Nombre_Propio("flood");
    std::string anuncios;
    for (int i = 0; i < 1500; i++)
        anuncios += Servicio_Crudo(flood + " " + std::to_string(i), {"k=" + HUELLA}, "10.77.0.3", Nombre_Propio("f" + std::to_string(i)));
    ASSERT_TRUE(Anunciar_Crudo(anuncios));
    // The table is watched from the flood on until it has gone: it fills, and never holds more.
    int maximo = 0;
    auto mirar = [&] { maximo = std::max(maximo, Get_Encontrados()->num_encontrados); };
    EXPECT_TRUE(Esperar([&] {
        mirar();
        return maximo >= MAX_ENCONTRADOS;
    }, 60000)) << "the table never filled: " << maximo;

    // They say goodbye: the table empties and the slots serve again. Host a's daemon, busy with
    // 1500 names, may miss some of the goodbyes and go on listing (and resolving) those names, which
    // this copy would rightly find again: they are said again until it lists none.
    std::string adioses;
    for (int i = 0; i < 1500; i++)
        adioses += Servicio_Crudo(flood + " " + std::to_string(i), {"k=" + HUELLA}, "10.77.0.3", Nombre_Propio("f" + std::to_string(i)), 0);
    ASSERT_TRUE(Anunciar_Crudo(adioses));
    ASSERT_TRUE(Esperar([&] {
        mirar();
        if (Contar(Ejecutar(Red().En("a") + AVAHI_BROWSE + " _parlox._tcp 2>/dev/null"), flood + "\\032") == 0)
            return true;
        Anunciar_Crudo(adioses);
        return false;
    }, 30000)) << "host a's daemon still lists the flood";
    EXPECT_TRUE(Esperar([&] {
        mirar();
        return Get_Encontrados()->num_encontrados == 0;
    }, 10000)) << Get_Encontrados()->num_encontrados;
    EXPECT_EQ(maximo, MAX_ENCONTRADOS);
    Publicacion copia_beto("b", beto, {"k=" + HUELLA});
    EXPECT_TRUE(Esperar([&] { return Encontrado_Por_Nombre(beto) != NULL; }, 10000));
}

TEST_F(Descubrimiento, ADaemonThatGoesAndComesBackIsFollowed)
{
    Publicacion copia_beto("b", beto, {"k=" + HUELLA});
    ASSERT_TRUE(Esperar([&] { return Encontrado_Por_Nombre(beto) != NULL; }, 10000));

    Captura_Salida salida;
    Red().Parar_Avahi("a");
    EXPECT_TRUE(Esperar([&] { return Get_Encontrados()->num_encontrados == 0 && is_Anunciado() == 0; }, 5000));
    Iterar_Bucle(1000);
    EXPECT_EQ(Contar(salida.Texto(), AVISO_SIN_AVAHI), 1) << salida.Texto();

    ASSERT_TRUE(Red().Iniciar_Avahi("a"));
    EXPECT_TRUE(Esperar([&] { return is_Anunciado() == 1; }, 15000)) << "announcing did not resume";
    EXPECT_TRUE(Esperar([&] { return Encontrado_Por_Nombre(beto) != NULL; }, 10000)) << "browsing did not resume";
    EXPECT_TRUE(Esperar([&] { return Lo_Resuelve("b", ana); }, 10000));
    EXPECT_EQ(Contar(salida.Texto(), AVISO_SIN_AVAHI), 1) << salida.Texto();
}

// Host a's daemon or system bus stopped (SIGSTOP) while the program starts or changes its nick:
// the window never waits for them, and once they go on the copy announces the nick in use and
// browses again by itself.
TEST_F(Descubrimiento, AStoppedDaemonOrBusNeverHoldsTheWindowAndIsFollowedOnceItGoesOn)
{
    struct Caso {
        const char *que, *servicio;
        bool al_arrancar;
        int ms_parado;
    } casos[] = {
        {"avahi-daemon stopped at start, for longer than the library waits", "avahi", true, 28000},
        {"avahi-daemon stopped while announced", "avahi", false, 3000},
        {"system bus stopped at start", "dbus", true, 3000},
        {"system bus stopped while announced", "dbus", false, 3000},
    };
    Publicacion copia_beto("b", beto, {"k=" + HUELLA});
    ASSERT_TRUE(Esperar([&] { return Encontrado_Por_Nombre(beto) != NULL; }, 10000));
    int vuelta = 0;
    std::string anterior = ana;
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        std::string nick = ana + " " + std::to_string(++vuelta);
        Vigia_Bucle vigia;
        if (c.al_arrancar) {
            // A start with the service already stopped: the last run is gone first.
            vigia.Llamar(Parar_Descubrimiento);
            ASSERT_TRUE(Esperar([&] { return Lo_Lista("b", anterior) == 0; }, 15000));
        }
        Parado parado(Red().Pid("a", c.servicio));
        ASSERT_TRUE(parado.Ok()) << "no " << c.servicio << " on host a to stop";
        if (c.al_arrancar)
            vigia.Llamar(Iniciar_Descubrimiento);
        Set_Nombre(nick.c_str());
        vigia.Llamar(Actualizar_Descubrimiento);
        vigia.Iterar(c.ms_parado);
        parado.Seguir();

        EXPECT_TRUE(vigia.Esperar([&] { return is_Anunciado() == 1 && nick == Get_Nombre_Anunciado(); }, 40000))
            << "not announced again: " << Get_Nombre_Anunciado();
        EXPECT_TRUE(vigia.Esperar([&] { return Encontrado_Por_Nombre(beto) != NULL; }, 10000))
            << "browsing did not resume";
        EXPECT_TRUE(Esperar([&] { return Lo_Resuelve("b", nick); }, 10000));
        EXPECT_LT(vigia.Peor_ms(), BUCLE_MAX_MS);
        anterior = nick;
    }
}

// Quitting stops discovery: with the daemon or the bus stopped it returns at once, and the
// announcement is withdrawn once they go on.
TEST_F(Descubrimiento, StoppingWithTheDaemonOrBusStoppedNeverWaitsAndTheAnnouncementGoes)
{
    for (const char *servicio : {"avahi", "dbus"}) {
        SCOPED_TRACE(servicio);
        Iniciar_Descubrimiento();
        ASSERT_TRUE(Esperar([&] { return is_Anunciado() == 1; }, 15000));
        ASSERT_TRUE(Esperar([&] { return Lo_Resuelve("b", ana); }, 10000));
        Vigia_Bucle vigia;
        Parado parado(Red().Pid("a", servicio));
        ASSERT_TRUE(parado.Ok()) << "no " << servicio << " on host a to stop";
        vigia.Llamar(Parar_Descubrimiento);
        EXPECT_EQ(is_Anunciado(), 0);
        vigia.Iterar(2000);
        parado.Seguir();
        EXPECT_TRUE(Esperar([&] { return Lo_Lista("b", ana) == 0; }, 15000)) << "still announced after stopping";
        EXPECT_LT(vigia.Peor_ms(), BUCLE_MAX_MS);
    }
}

TEST_F(Descubrimiento, ACopyTurnedAwayWhileTheTableWasFullIsListedOnceThereIsRoom)
{
    const std::string falsa = Nombre_Propio("falsa"), carlos2 = Nombre_Propio("Carlos2");
    std::string anuncios, adioses;
    for (int i = 0; i < MAX_ENCONTRADOS; i++) {
        std::string nombre = falsa + " " + std::to_string(i), host = Nombre_Propio("fa" + std::to_string(i));
        anuncios += Servicio_Crudo(nombre, {"k=" + HUELLA}, "10.77.0.3", host);
        adioses += Servicio_Crudo(nombre, {"k=" + HUELLA}, "10.77.0.3", host, 0);
    }
    ASSERT_TRUE(Anunciar_Crudo(anuncios));
    ASSERT_TRUE(Esperar([&] { return Get_Encontrados()->num_encontrados == MAX_ENCONTRADOS; }, 15000))
        << Get_Encontrados()->num_encontrados;
    // A real copy starts while the table is full: host a's daemon, whose browser this copy uses, has it.
    Publicacion copia_carlos("b", carlos2, {"k=" + HUELLA});
    ASSERT_TRUE(Esperar([&] { return Lo_Resuelve("a", carlos2); }, 10000));
    EXPECT_EQ(Encontrado_Por_Nombre(carlos2), nullptr) << "listed although the table was full";

    ASSERT_TRUE(Anunciar_Crudo(adioses));
    EXPECT_TRUE(Esperar([&] { return Get_Encontrados()->num_encontrados == 1 && Encontrado_Por_Nombre(carlos2); }, 20000))
        << Get_Encontrados()->num_encontrados;
}

TEST_F(Descubrimiento, ACopyWhoseAddressRecordCameLateIsListed)
{
    const std::string tardio = Nombre_Propio("Tardio");
    ASSERT_TRUE(Anunciar_Crudo(Servicio_Crudo(tardio, {"k=" + HUELLA}, NULL, Nombre_Propio("tardio"))));
    // Host a's daemon gives up resolving it for a client that asked after this copy did (the main
    // loop runs meanwhile, as it would in the program).
    std::string salida = Ejecutar_Iterando(Red().En("a") + "timeout 60 avahi-browse -rpt _parlox._tcp 2>&1");
    ASSERT_NE(salida.find("Failed to resolve service '" + tardio + "'"), std::string::npos) << salida;
    EXPECT_EQ(Encontrado_Por_Nombre(tardio), nullptr);

    ASSERT_TRUE(Anunciar_Crudo(Servicio_Crudo(tardio, {"k=" + HUELLA}, "10.77.0.3", Nombre_Propio("tardio"))));
    EXPECT_TRUE(Esperar([&] { return Encontrado_Por_Nombre(tardio) != NULL; }, 15000)) << "never listed";
    ASSERT_TRUE(Anunciar_Crudo(Servicio_Crudo(tardio, {"k=" + HUELLA}, "10.77.0.3", Nombre_Propio("tardio"), 0)));
}

TEST(Sin_Bus, WithoutASystemBusItSaysSoOnceAndAnnouncesWhenOneComes)
{
    ASSERT_TRUE(Red().Lista()) << "no se pudo montar la red de pruebas: " << Red().Error();
    Ventana_Principal_Prueba();
    ASSERT_TRUE(is_Escuchando());
    Parar_Descubrimiento();
    unlink(Bus_Sistema_Pruebas().c_str());
    Get_Config()->descubrir = 1;
    Copiar_Texto(Get_Config()->llave, sizeof Get_Config()->llave, LLAVE_HANDSHAKE);
    const std::string sin_bus = Nombre_Propio("Sin Bus");
    Set_Nombre(sin_bus.c_str());
    Captura_Salida salida;
    Iniciar_Descubrimiento();
    ASSERT_TRUE(Esperar([&] { return Contar(salida.Texto(), AVISO_SIN_AVAHI) > 0; }, 5000)) << salida.Texto();

    // The bus and its daemon come up later: the same run announces, without a restart.
    Unir_Bus("a");
    EXPECT_TRUE(Esperar([&] { return is_Anunciado() == 1; }, 15000)) << "never announced once the bus came";
    EXPECT_TRUE(Esperar([&] { return Lo_Resuelve("b", sin_bus); }, 10000));
    EXPECT_EQ(Contar(salida.Texto(), AVISO_SIN_AVAHI), 1) << salida.Texto();
    Parar_Descubrimiento();
    unlink(Bus_Sistema_Pruebas().c_str());
}

// ---- The contact book with copies found ----

static std::vector<std::string> Filas_Agenda()
{
    std::vector<std::string> filas;
    GtkTreeModel *modelo = gtk_tree_view_get_model(GTK_TREE_VIEW(lookup_widget(ventana_agenda, "lista_agenda")));
    GtkTreeIter iter;
    for (int sigue = gtk_tree_model_get_iter_first(modelo, &iter); sigue; sigue = gtk_tree_model_iter_next(modelo, &iter)) {
        char *ip, *nombre;
        gtk_tree_model_get(modelo, &iter, 1, &ip, 2, &nombre, -1);
        filas.push_back(std::string(nombre) + "\t" + ip);
        g_free(ip);
        g_free(nombre);
    }
    return filas;
}

static std::string Fila_Seleccionada()
{
    GtkTreeModel *modelo;
    GtkTreeIter iter;
    GtkWidget *vista = lookup_widget(ventana_agenda, "lista_agenda");
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(vista)), &modelo, &iter))
        return "";
    char *nombre;
    gtk_tree_model_get(modelo, &iter, 2, &nombre, -1);
    std::string texto = nombre;
    g_free(nombre);
    return texto;
}

static void Seleccionar(const std::string &texto)
{
    GtkTreeModel *modelo = gtk_tree_view_get_model(GTK_TREE_VIEW(lookup_widget(ventana_agenda, "lista_agenda")));
    GtkTreeIter iter;
    for (int sigue = gtk_tree_model_get_iter_first(modelo, &iter); sigue; sigue = gtk_tree_model_iter_next(modelo, &iter)) {
        char *nombre;
        gtk_tree_model_get(modelo, &iter, 2, &nombre, -1);
        bool igual = texto == nombre;
        g_free(nombre);
        if (igual) {
            gtk_tree_selection_select_iter(
                gtk_tree_view_get_selection(GTK_TREE_VIEW(lookup_widget(ventana_agenda, "lista_agenda"))), &iter);
            return;
        }
    }
    ADD_FAILURE() << "no row " << texto;
}

static void Pulsar(GtkWidget *ventana, const char *boton)
{
    gtk_button_clicked(GTK_BUTTON(lookup_widget(ventana, boton)));
    Iterar_Bucle();
}

// Presses the book's "Conectar" and waits for the connection to end: it is tried from the main
// loop, and its answer comes as a dialog. The dialogs' texts; the dialogs are closed.
static std::vector<std::string> Conectar_Desde_Agenda()
{
    Cerrar_Dialogos();
    Pulsar(ventana_agenda, "boton_conectar");
    EXPECT_TRUE(Esperar([&] { return !Dialogos_Abiertos().empty(); }, 15000));
    std::vector<std::string> textos;
    for (auto &[dialogo, texto] : Dialogos_Abiertos())
        textos.push_back(texto);
    Cerrar_Dialogos();
    return textos;
}

static std::string Crudo(const std::string &nombre, const char *ip, int ttl = 120)
{
    return Servicio_Crudo(nombre, {"k=" + HUELLA}, ip, "agenda-" + nombre, ttl);
}

TEST_F(Descubrimiento, ContactBookOffersFoundCopiesThatAreNeitherSavedNorConnected)
{
    const std::string dani = Nombre_Propio("Dani"), eva = Nombre_Propio("Eva"), fede = Nombre_Propio("Fede"),
                      gil = Nombre_Propio("Gil");
    Agenda *agenda = &Get_Config()->agenda;
    Crear_Agenda(agenda);
    Anhadir_Contacto(agenda, "Eva guardada", "10.77.0.51");
    int lejano = Anhadir_Peer_Local(fede.c_str(), "10.77.0.52");
    Refrescar_ListaPeers();
    ASSERT_TRUE(Anunciar_Crudo(Crudo(dani, "10.77.0.50") + Crudo(eva, "10.77.0.51") + Crudo(fede, "10.77.0.52")));
    ASSERT_TRUE(Esperar([&] { return Get_Encontrados()->num_encontrados == 3; }, 10000));

    gtk_button_clicked(GTK_BUTTON(Widget_Principal("Boton_anhadir_peer")));
    Iterar_Bucle();
    ASSERT_EQ(estado_ventana_agenda, 1);
    EXPECT_EQ(Filas_Agenda(), (std::vector<std::string>{"Eva guardada\t10.77.0.51", dani + " (en la red)\t10.77.0.50"}));

    // The connected one is offered once it is gone; the list follows while open.
    Seleccionar(dani + " (en la red)");
    Eliminar_Peer_index(0);
    close(lejano);
    EXPECT_TRUE(Esperar([&] {
        return Filas_Agenda() == std::vector<std::string>{"Eva guardada\t10.77.0.51", dani + " (en la red)\t10.77.0.50",
                                                          fede + " (en la red)\t10.77.0.52"};
    }, 2000)) << testing::PrintToString(Filas_Agenda());
    // Copies coming and going around the selection leave it where the user put it.
    ASSERT_TRUE(Anunciar_Crudo(Crudo(gil, "10.77.0.53")));
    EXPECT_TRUE(Esperar([&] { return Filas_Agenda().size() == 4; }, 10000));
    EXPECT_EQ(Fila_Seleccionada(), dani + " (en la red)");
    ASSERT_TRUE(Anunciar_Crudo(Crudo(fede, "10.77.0.52", 0)));
    EXPECT_TRUE(Esperar([&] { return Filas_Agenda().size() == 3; }, 5000));
    EXPECT_EQ(Fila_Seleccionada(), dani + " (en la red)");

    // "Eliminar" leaves it and the book alone.
    Pulsar(ventana_agenda, "boton_eliminar_contacto");
    EXPECT_EQ(agenda->num_contactos, 1);
    EXPECT_EQ(Filas_Agenda().size(), 3u);

    // "Añadir" comes filled in with it.
    Pulsar(ventana_agenda, "boton_anhadir_contacto");
    ASSERT_EQ(estado_ventana_anhadir, 1);
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(lookup_widget(ventana_anhadir, "Texto_IP"))), "10.77.0.50");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(lookup_widget(ventana_anhadir, "Texto_nombre"))), dani.c_str());
    Pulsar(ventana_anhadir, "Boton_cancelar");

    // "Conectar" goes the way of a saved contact, its failure notice included (nothing at that address).
    EXPECT_EQ(Conectar_Desde_Agenda(), std::vector<std::string>{"Fallo conectando con " + dani + "(10.77.0.50)."});

    Pulsar(ventana_agenda, "boton_cancelar_agenda");
    ASSERT_TRUE(Anunciar_Crudo(Crudo(dani, "10.77.0.50", 0) + Crudo(eva, "10.77.0.51", 0) + Crudo(gil, "10.77.0.53", 0)));
    Crear_Agenda(agenda);
}

// Two announcements name one address: the book offers the one resolved last, under its own name,
// and "Conectar" goes there under that name.
TEST_F(Descubrimiento, AnOlderAnnouncementForAnAddressNeverHidesTheCopyThere)
{
    const std::string impostor = Nombre_Propio("Impostor"), carlos = Nombre_Propio("Carlos");
    Crear_Agenda(&Get_Config()->agenda);
    ASSERT_TRUE(Anunciar_Crudo(Crudo(impostor, "10.77.0.3")));
    ASSERT_TRUE(Esperar([&] { return Encontrado_Por_Nombre(impostor) != NULL; }, 10000));
    ASSERT_TRUE(Anunciar_Crudo(Crudo(carlos, "10.77.0.3")));
    ASSERT_TRUE(Esperar([&] { return Encontrado_Por_Nombre(carlos) != NULL; }, 10000));

    gtk_button_clicked(GTK_BUTTON(Widget_Principal("Boton_anhadir_peer")));
    Iterar_Bucle();
    ASSERT_EQ(estado_ventana_agenda, 1);
    EXPECT_EQ(Filas_Agenda(), std::vector<std::string>{carlos + " (en la red)\t10.77.0.3"});
    Seleccionar(carlos + " (en la red)");
    EXPECT_EQ(Conectar_Desde_Agenda(), std::vector<std::string>{"Fallo conectando con " + carlos + "(10.77.0.3)."});
    Pulsar(ventana_agenda, "boton_cancelar_agenda");
    ASSERT_TRUE(Anunciar_Crudo(Crudo(impostor, "10.77.0.3", 0) + Crudo(carlos, "10.77.0.3", 0)));
}

// ---- The group key changed in Preferencias ----

static const std::string HUELLA_NUEVA = "6030d8b7";  // Clave_nueva1, computed as HUELLA above

// Whether host's daemon resolves `nombre` announcing the digest `huella`.
static bool Resuelve_Con_Huella(const std::string &host, const std::string &nombre, const std::string &huella)
{
    for (const std::string &r : Red().Resueltos(host))
        if (Contiene({r}, nombre) && r.find("\"k=" + huella + "\"") != std::string::npos)
            return true;
    return false;
}

// Aceptar with a new key: the announcement carries the new key's digest and the table holds the
// copies of the new key only, at once, with nothing else done. Cerrar leaves both as they were.
TEST_F(Descubrimiento, ANewKeyAcceptedInPreferencesIsAnnouncedAndLookedForAtOnce)
{
    const std::string vieja = Nombre_Propio("Vieja"), nueva = Nombre_Propio("Nueva"), testigo = Nombre_Propio("Testigo");
    Publicacion copia_vieja("b", vieja, {"k=" + HUELLA});
    Publicacion copia_nueva("b", nueva, {"k=" + HUELLA_NUEVA});
    ASSERT_TRUE(Esperar([&] { return Encontrado_Por_Nombre(vieja) != NULL; }, 10000));
    ASSERT_TRUE(Esperar([&] { return Resuelve_Con_Huella("b", ana, HUELLA); }, 10000));
    ASSERT_TRUE(Esperar([&] { return Contiene(Red().Resueltos("a"), nueva); }, 10000)) << "Nueva not seen from a";
    EXPECT_EQ(Encontrado_Por_Nombre(nueva), nullptr);

    // Typed and closed without Aceptar: nothing moves. A later change of the table, Nueva
    // withdrawn and published again, is the sign the filter had its chance.
    gtk_button_clicked(GTK_BUTTON(Widget_Principal("boton_preferencias")));
    Iterar_Bucle();
    ASSERT_EQ(estado_ventana_preferencias, 1);
    gtk_entry_set_text(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_clave")), "Clave_nueva1");
    gtk_button_clicked(GTK_BUTTON(lookup_widget(ventana_preferencias, "boton_cerrar_preferencias")));
    Iterar_Bucle();
    Publicacion copia_testigo("b", testigo, {"k=" + HUELLA});
    ASSERT_TRUE(Esperar([&] { return Encontrado_Por_Nombre(testigo) != NULL; }, 10000));
    EXPECT_EQ(Encontrado_Por_Nombre(nueva), nullptr);
    EXPECT_TRUE(Resuelve_Con_Huella("b", ana, HUELLA));

    gtk_button_clicked(GTK_BUTTON(Widget_Principal("boton_preferencias")));
    Iterar_Bucle();
    ASSERT_EQ(estado_ventana_preferencias, 1);
    gtk_entry_set_text(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_clave")), "Clave_nueva1");
    gtk_button_clicked(GTK_BUTTON(lookup_widget(ventana_preferencias, "boton_aceptar_preferencias")));
    Iterar_Bucle();
    ASSERT_EQ(estado_ventana_preferencias, 0);
    EXPECT_TRUE(Esperar([&] { return Resuelve_Con_Huella("b", ana, HUELLA_NUEVA) && !Resuelve_Con_Huella("b", ana, HUELLA); },
                        10000))
        << testing::PrintToString(Red().Resueltos("b"));
    EXPECT_TRUE(Esperar([&] { return Encontrado_Por_Nombre(nueva) != NULL; }, 10000));
    EXPECT_EQ(Encontrado_Por_Nombre(vieja), nullptr);
    EXPECT_EQ(Encontrado_Por_Nombre(testigo), nullptr);
    EXPECT_EQ(Get_Encontrados()->num_encontrados, 1);
    for (const std::string &r : Red().Resueltos("b"))
        EXPECT_EQ(r.find("Clave_nueva1"), std::string::npos) << "the key itself went out: " << r;
    Copiar_Texto(Get_Config()->llave, sizeof Get_Config()->llave, LLAVE_HANDSHAKE);
}

// An announcement that resolves to an address of this host is this copy's own, seen again after
// discovery started anew (a key change, the setting off and on): the daemon keeps it a while,
// no longer marked as this copy's. It is never listed; another copy's still is.
TEST_F(Descubrimiento, AnAnnouncementAtAnAddressOfThisHostIsNeverListed)
{
    const std::string propia = "10.99.0.7";
    int estado;
    Ejecutar("ip addr add " + propia + "/32 dev lo 2>&1", &estado);
    ASSERT_EQ(estado, 0) << "could not give this host the address " << propia;
    const std::vector<std::string> nuestra = {"k=" + HUELLA};
    const std::string yo = Nombre_Propio("Yo Mismo"), otra = Nombre_Propio("Otra");
    const std::string host_yo = Nombre_Propio("p1"), host_otra = Nombre_Propio("p2");
    ASSERT_TRUE(Anunciar_Crudo(Servicio_Crudo(yo, nuestra, propia.c_str(), host_yo)));
    // Host a's daemon, which this copy asks, holds it before anything else is announced.
    ASSERT_TRUE(Esperar([&] { return Lo_Resuelve("a", yo); }, 10000));
    ASSERT_TRUE(Anunciar_Crudo(Servicio_Crudo(otra, nuestra, "10.77.0.3", host_otra)));
    ASSERT_TRUE(Esperar([&] { return Encontrado_Por_Nombre(otra) != NULL; }, 10000));
    EXPECT_EQ(Encontrado_Por_Nombre(yo), nullptr);
    EXPECT_EQ(Get_Encontrados()->num_encontrados, 1);
    Ejecutar("ip addr del " + propia + "/32 dev lo 2>&1");
    Anunciar_Crudo(Servicio_Crudo(yo, nuestra, propia.c_str(), host_yo, 0) +
                   Servicio_Crudo(otra, nuestra, "10.77.0.3", host_otra, 0));
    EXPECT_TRUE(Esperar([] { return Get_Encontrados()->num_encontrados == 0; }, 5000));
}

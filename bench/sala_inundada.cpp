// How long a real copy takes to join the room while discovery is flooded: 110 announcements of the
// group's key with no address record and a TTL of 75 minutes, which can never be resolved, sent
// from a test host without a daemon after copy A (host h0) started and before copy B (host h1)
// starts. The time from B's start until each copy has the other in its peer table. Each copy is a
// child of this tool running the program's own start-up (main window shown, then the main loop).
// Needs root.
//   bench/correr.sh build-bench/bench/sala_inundada [RONDAS]
#include <gtk/gtk.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "anuncio.hpp"
#include "comun.hpp"
#include "derivacion.hpp"
#include "configuracion.hpp"
#include "ventana_principal.hpp"
#include "net.hpp"

constexpr int FALSOS = 110;
constexpr int ESPERA_MAXIMA_S = 60;  // a copy that has not joined by then reports it never did

// ---- One copy (a child) ----

static int salida_fd;
static gint64 inicio;

// Once the other copy is in the peer table (or never): the time to the parent, then wait.
static gboolean Mirar(gpointer)
{
    gint64 ahora = g_get_monotonic_time();
    int unida = Get_Lista()->num_peers >= 1;
    if (!unida && ahora - inicio < (gint64)ESPERA_MAXIMA_S * 1000000)
        return TRUE;
    char linea[64];
    int n = g_snprintf(linea, sizeof linea, "%lld\n", unida ? (long long)ahora : 0LL);
    if (write(salida_fd, linea, n) != n)
        _exit(3);
    return FALSE;
}

static pid_t Copia(const std::string &red, const std::string &bus, const std::string &home, const char *nick, int *lector)
{
    mkdir(home.c_str(), 0755);
    FILE *f = fopen((home + "/.parlox.conf").c_str(), "w");
    fprintf(f, "NOMBRE \"%s\"\n", nick);
    fclose(f);
    int tubo[2];
    if (pipe(tubo) != 0)
        exit(1);
    pid_t hijo = fork();
    if (hijo != 0) {
        close(tubo[1]);
        *lector = tubo[0];
        return hijo;
    }
    close(tubo[0]);
    Entrar_En_Host(red, bus, home);
    salida_fd = tubo[1];
    inicio = g_get_monotonic_time();
    gtk_init(NULL, NULL);
    gtk_widget_show(create_Ventana_Principal());
    g_timeout_add(5, Mirar, NULL);
    gtk_main();
    _exit(0);
}

// When the copy behind `fd` had the other in its peer table, µs; 0 if never.
static long long Leer_Hora(int fd)
{
    char linea[64] = {};
    fd_set lectura;
    FD_ZERO(&lectura);
    FD_SET(fd, &lectura);
    timeval espera = {ESPERA_MAXIMA_S + 10, 0};
    long long hora = 0;
    if (select(fd + 1, &lectura, NULL, NULL, &espera) <= 0 || read(fd, linea, sizeof linea - 1) <= 0 ||
        sscanf(linea, "%lld", &hora) != 1)
        return 0;
    return hora;
}

// ---- The flood ----

static std::string Hex(const std::string &bytes)
{
    std::string hex;
    char par[3];
    for (unsigned char c : bytes) {
        g_snprintf(par, sizeof par, "%02x", c);
        hex += par;
    }
    return hex;
}

// Sends the round's announcements (ttl 4500) or their goodbyes (ttl 0) from host x.
static bool Inundar(const std::string &dir, const std::string &prefijo, int ronda, int ttl)
{
    unsigned char clave[LONG_CLAVE_DERIVADA];
    char huella[LONG_HUELLA + 1];
    if (!Derivar_Llave(LLAVE_HANDSHAKE, LONG_LLAVE, clave, huella))
        return false;
    std::string fichero = dir + "/anuncios.json";
    FILE *f = fopen(fichero.c_str(), "w");
    if (f == NULL)
        return false;
    for (int i = 0; i < FALSOS; i++) {
        std::string n = std::to_string(ronda) + "-" + std::to_string(i);
        fprintf(f, "{\"nombre\": \"%s\", \"txt\": [\"%s\", \"%s\"], \"host\": \"atasco-%s\", \"ttl\": %d}\n",
                Hex("Atasco " + n).c_str(), Hex(VERSION_ANUNCIO).c_str(), Hex(std::string("k=") + huella).c_str(),
                n.c_str(), ttl);
    }
    fclose(f);
    std::string orden = "ip netns exec " + prefijo + "x python3 '" + std::string(PARLOX_FUENTES) +
                        "/tests/entorno/anunciante_hostil.py' < '" + fichero + "' >/dev/null";
    return system(orden.c_str()) == 0;
}

int main(int argc, char **argv)
{
    int rondas = argc > 1 ? atoi(argv[1]) : 5;
    std::string dir = Montar_Red("/tmp/parlox-inundada-XXXXXX", " h0 h1 -x");
    if (dir.empty())
        return 1;
    std::string prefijo = Leer(dir + "/prefijo");
    std::vector<double> tiempos;
    int fallidas = 0;
    for (int ronda = 0; ronda < rondas; ronda++) {
        int lector_a, lector_b;
        pid_t a = Copia(prefijo + "h0", "unix:path=" + dir + "/h0/bus", dir + "/a" + std::to_string(ronda), "Ana",
                        &lector_a);
        sleep(2);  // A's window is up and it browses
        if (!Inundar(dir, prefijo, ronda, 4500)) {
            fprintf(stderr, "no se pudo inundar la red\n");
            return 1;
        }
        sleep(2);  // A's browser has reported them all
        gint64 inicio_b = g_get_monotonic_time();
        pid_t b = Copia(prefijo + "h1", "unix:path=" + dir + "/h1/bus", dir + "/b" + std::to_string(ronda), "Beto",
                        &lector_b);
        long long hora_a = Leer_Hora(lector_a), hora_b = Leer_Hora(lector_b);
        if (hora_a == 0 || hora_b == 0) {
            printf("ronda %d: Beto no se unio en %d s\n", ronda + 1, ESPERA_MAXIMA_S);
            fallidas++;
        } else {
            double ms = (std::max(hora_a, hora_b) - inicio_b) / 1000.0;
            printf("ronda %d: Beto se unio en %.0f ms\n", ronda + 1, ms);
            tiempos.push_back(ms);
        }
        fflush(stdout);
        for (pid_t h : {a, b})
            kill(h, SIGTERM);
        for (pid_t h : {a, b})
            waitpid(h, NULL, 0);
        close(lector_a);
        close(lector_b);
        Inundar(dir, prefijo, ronda, 0);
        sleep(2);  // goodbyes reach the daemons before the next round
    }
    printf("%d anuncios sin direccion: Beto se unio en %.0f ms (mediana de %zu), %d rondas sin unirse\n", FALSOS,
           Mediana(tiempos), tiempos.size(), fallidas);
    Desmontar_Red(dir);
    return 0;
}

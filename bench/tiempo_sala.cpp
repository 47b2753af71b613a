// How fast a room forms: N copies, one per test host (each with its own avahi-daemon), started one
// after the other; the time from the start of the last until every copy has all the others in its
// peer table, the longest gap between two main-loop turns in any copy meanwhile, and each copy's
// resident memory in the full room against a copy alone. Each copy is a child of this tool running
// the program's own start-up (main window shown, then the main loop), with a 1 ms timer that notes
// the gaps. With --inundar, one more host (no daemon) holds 300 stalled TLS set-ups against the
// first copy from 2 s after it starts until the round ends (tests/entorno/inundacion_tls.py), and
// the others start once the flood is on. Needs root.
//   bench/correr.sh build-bench/bench/tiempo_sala [--inundar] [RONDAS] N...
#include <gtk/gtk.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "comun.hpp"
#include "net.hpp"
#include "ventana_principal.hpp"

static long Rss_Kb()
{
    long kb = -1;
    FILE *f = fopen("/proc/self/status", "r");
    char linea[256];
    while (f && fgets(linea, sizeof linea, f))
        if (sscanf(linea, "VmRSS: %ld", &kb) == 1)
            break;
    if (f)
        fclose(f);
    return kb;
}

// ---- One copy (a child) ----

static int esperados;     // peers that make the room whole
static gint64 ultima;     // last turn of the gap timer, µs
static gint64 hueco_max;  // longest gap so far, µs
static gint64 ultima_cpu; // this process's CPU time at the last turn, µs
static gint64 cpu_max;    // most CPU time the process used within one gap, µs: the loop's own work,
                          // as against the time other processes had the cores
static gint64 completa;   // when the room was whole, µs (0: not yet)
static int salida_fd;
static gint64 inicio;     // µs

static gint64 Cpu_Us()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (gint64)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static gboolean Medir(gpointer)
{
    gint64 ahora = g_get_monotonic_time(), cpu = Cpu_Us();
    if (ultima && completa == 0) {
        hueco_max = std::max(hueco_max, ahora - ultima);
        cpu_max = std::max(cpu_max, cpu - ultima_cpu);
    }
    ultima = ahora;
    ultima_cpu = cpu;
    if (completa == 0 && Get_Lista()->num_peers >= esperados)
        completa = ahora;
    return TRUE;
}

// A second after the room was whole (or when it never was): one line to the parent, then wait.
static gboolean Informar(gpointer)
{
    gint64 ahora = g_get_monotonic_time();
    if (completa == 0 ? ahora - inicio < 25000000 : ahora - completa < 1000000)
        return TRUE;
    char linea[128];
    int n = g_snprintf(linea, sizeof linea, "%lld %lld %ld %d %lld\n", (long long)completa, (long long)hueco_max,
                       Rss_Kb(), Get_Lista()->num_peers, (long long)cpu_max);
    if (write(salida_fd, linea, n) != n)
        _exit(3);
    return FALSE;
}

static void Copia(const std::string &red, const std::string &bus, const std::string &home, int peers, int fd)
{
    Entrar_En_Host(red, bus, home);
    esperados = peers;
    salida_fd = fd;
    inicio = g_get_monotonic_time();
    gtk_init(NULL, NULL);
    gtk_widget_show(create_Ventana_Principal());
    g_timeout_add(1, Medir, NULL);
    g_timeout_add(100, Informar, NULL);
    gtk_main();
    _exit(0);
}

// ---- The tool ----

struct Ronda {
    double ms = -1;        // last start to the room whole in every copy
    double hueco_ms = 0;   // longest main-loop gap in any copy
    double cpu_ms = 0;     // most CPU time one copy used within one gap
    long rss_kb = 0;       // largest resident set among the copies
};

// The flood against host h0 from host x, for a round: its process, or 0 for none.
static pid_t Inundar(const std::string &prefijo)
{
    pid_t hijo = fork();
    if (hijo == 0) {
        execlp("ip", "ip", "netns", "exec", (prefijo + "x").c_str(), "python3",
               (std::string(PARLOX_FUENTES) + "/tests/entorno/inundacion_tls.py").c_str(), "10.77.0.1", "300", "120",
               (char *)NULL);
        _exit(127);
    }
    sleep(2);  // the connections are open and stalled before the other copies start
    if (waitpid(hijo, NULL, WNOHANG) != 0) {
        fprintf(stderr, "la inundacion no arranco\n");
        exit(1);
    }
    return hijo;
}

static Ronda Medir_Ronda(const std::string &dir, const std::string &prefijo, int n, int ronda, bool inundar)
{
    pid_t inundacion = 0;
    std::vector<pid_t> hijos;
    std::vector<int> lectores;
    gint64 ultimo_inicio = 0;
    for (int i = 0; i < n; i++) {
        std::string host = "h" + std::to_string(i);
        std::string home = dir + "/r" + std::to_string(ronda) + "-" + host;
        mkdir(home.c_str(), 0755);
        FILE *f = fopen((home + "/.parlox.conf").c_str(), "w");
        fprintf(f, "NOMBRE \"Copia%d-%d\"\n", i, ronda);
        fclose(f);
        int tubo[2];
        if (pipe(tubo) != 0)
            exit(1);
        ultimo_inicio = g_get_monotonic_time();
        pid_t hijo = fork();
        if (hijo == 0) {
            close(tubo[0]);
            Copia(prefijo + host, "unix:path=" + dir + "/" + host + "/bus", home, n - 1, tubo[1]);
        }
        close(tubo[1]);
        hijos.push_back(hijo);
        lectores.push_back(tubo[0]);
        if (i == 0 && inundar) {
            sleep(2);  // the first copy listens
            inundacion = Inundar(prefijo);
        }
    }
    Ronda r;
    gint64 ultima_completa = 0;
    bool todas = true;
    for (int i = 0; i < n; i++) {
        char linea[128] = {};
        long long completa = 0, hueco = 0, cpu = 0;
        long rss = 0;
        int peers = 0;
        // A copy whose room never completes reports after 25 s.
        fd_set lectura;
        FD_ZERO(&lectura);
        FD_SET(lectores[i], &lectura);
        timeval espera = {30, 0};
        if (select(lectores[i] + 1, &lectura, NULL, NULL, &espera) <= 0 ||
            read(lectores[i], linea, sizeof linea - 1) <= 0 ||
            sscanf(linea, "%lld %lld %ld %d %lld", &completa, &hueco, &rss, &peers, &cpu) != 5 || completa == 0) {
            todas = false;
            continue;
        }
        ultima_completa = std::max<gint64>(ultima_completa, completa);
        r.hueco_ms = std::max(r.hueco_ms, hueco / 1000.0);
        r.cpu_ms = std::max(r.cpu_ms, cpu / 1000.0);
        r.rss_kb = std::max(r.rss_kb, rss);
    }
    if (todas)
        r.ms = std::max<gint64>(0, ultima_completa - ultimo_inicio) / 1000.0;
    if (inundacion > 0) {
        kill(inundacion, SIGTERM);
        waitpid(inundacion, NULL, 0);
    }
    for (pid_t h : hijos)
        kill(h, SIGTERM);
    for (pid_t h : hijos)
        waitpid(h, NULL, 0);
    for (int fd : lectores)
        close(fd);
    return r;
}

int main(int argc, char **argv)
{
    bool inundar = argc > 1 && std::string(argv[1]) == "--inundar";
    if (inundar) {
        argc--;
        argv++;
    }
    int rondas = argc > 1 ? atoi(argv[1]) : 5;
    std::vector<int> tamanhos;
    for (int i = 2; i < argc; i++)
        tamanhos.push_back(atoi(argv[i]));
    if (tamanhos.empty())
        tamanhos = {1, 2, 5, 10};
    int mayor = *std::max_element(tamanhos.begin(), tamanhos.end());

    std::string hosts;
    for (int i = 0; i < mayor; i++)
        hosts += " h" + std::to_string(i);
    if (inundar)
        hosts += " -x";
    std::string dir = Montar_Red("/tmp/parlox-sala-XXXXXX", hosts);
    if (dir.empty())
        return 1;
    std::string prefijo = Leer(dir + "/prefijo");
    int ronda = 0;
    for (int n : tamanhos) {
        std::vector<double> tiempos, huecos, cpus;
        std::vector<double> rss;
        for (int k = 0; k < rondas; k++) {
            Ronda r = Medir_Ronda(dir, prefijo, n, ronda++, inundar);
            printf("N=%d ronda %d: sala completa en %.0f ms, hueco maximo %.1f ms (%.1f ms de CPU), RSS %ld kB\n", n,
                   k + 1, r.ms, r.hueco_ms, r.cpu_ms, r.rss_kb);
            fflush(stdout);
            tiempos.push_back(r.ms);
            huecos.push_back(r.hueco_ms);
            cpus.push_back(r.cpu_ms);
            rss.push_back((double)r.rss_kb);
            sleep(2);  // the copies' goodbyes reach the daemons before the next round
        }
        printf("N=%d, mediana de %d: sala completa en %.0f ms (max %.0f); hueco maximo %.1f ms (max %.1f), de CPU "
               "%.1f ms (max %.1f); RSS %.0f kB\n",
               n, rondas, Mediana(tiempos), *std::max_element(tiempos.begin(), tiempos.end()), Mediana(huecos),
               *std::max_element(huecos.begin(), huecos.end()), Mediana(cpus), *std::max_element(cpus.begin(), cpus.end()),
               Mediana(rss));
        fflush(stdout);
    }
    Desmontar_Red(dir);
    return 0;
}

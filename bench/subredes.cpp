// How fast one room forms across a router: N copies on segment 1 and N on segment 2 of the test
// network (tests/entorno/red_avahi.sh, each host with its own avahi-daemon; mDNS stays within a
// segment, TCP crosses). Each segment's copies first form their own room; then the first copy of
// segment 1 connects by hand to the first of segment 2, as the contact book's "Conectar" does, and
// the time from that call until every copy has all 2N-1 others in its peer table is the figure.
// Each round has new HOMEs (nothing remembered from the last). Each copy is a child of this tool
// running the program's own start-up (main window shown, then the main loop). Needs root; run it
// through correr.sh:
//   bench/correr.sh build-bench/bench/subredes [RONDAS] [N...]     (default: 5 rounds, N = 2 and 5)
#include <gtk/gtk.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "comun.hpp"
#include "enlace.hpp"
#include "net.hpp"
#include "sala.hpp"
#include "ventana_principal.hpp"

// Generous: ten GUI copies share two cores.
constexpr int ESPERA_SEGMENTO_S = 60;  // for each segment's own room
constexpr int ESPERA_SALA_S = 60;      // for the whole room after the call

// ---- One copy (a child) ----
// Tells the tool, one a line: "segmento <µs>" once its table holds its segment's others,
// "llamada <µs>" when it made the call it was ordered, "sala <µs>" once its table holds everyone.
// Orders from the tool on its pipe: "conectar IP" makes the call.

static int segmento_esperados, sala_esperados;
static bool dicho_segmento, dicho_sala;
static int eventos_fd, ordenes_fd;
static std::string ordenes;

static void Decir(const char *evento)
{
    char linea[96];
    int n = g_snprintf(linea, sizeof linea, "%s %lld\n", evento, (long long)g_get_monotonic_time());
    if (write(eventos_fd, linea, n) != n)
        _exit(3);
}

static void Fin_Llamada(const char *, const char *, int) {}

static gboolean Vigilar(gpointer)
{
    int n = Get_Lista()->num_peers;
    if (!dicho_segmento && n >= segmento_esperados) {
        dicho_segmento = true;
        Decir("segmento");
    }
    if (!dicho_sala && n >= sala_esperados) {
        dicho_sala = true;
        Decir("sala");
    }
    char area[128];
    ssize_t leidos = read(ordenes_fd, area, sizeof area);
    if (leidos > 0)
        ordenes.append(area, (size_t)leidos);
    for (size_t fin; (fin = ordenes.find('\n')) != std::string::npos; ordenes.erase(0, fin + 1)) {
        std::string orden = ordenes.substr(0, fin);
        if (orden.rfind("conectar ", 0) == 0) {
            std::string ip = orden.substr(9);
            // What the contact book's "Conectar" does with a contact not linked.
            Decir("llamada");
            Sala_Readmitir(ip.c_str());
            if (!Anhadir_Peer(ip.c_str(), "Otro", Fin_Llamada))
                Decir("sin_llamada");
        }
    }
    return TRUE;
}

static void Copia(const std::string &red, const std::string &bus, const std::string &home, int segmento, int sala,
                  int eventos, int ordenes_)
{
    Entrar_En_Host(red, bus, home);
    segmento_esperados = segmento;
    sala_esperados = sala;
    eventos_fd = eventos;
    ordenes_fd = ordenes_;
    fcntl(ordenes_fd, F_SETFL, O_NONBLOCK);
    gtk_init(NULL, NULL);
    gtk_widget_show(create_Ventana_Principal());
    g_timeout_add(5, Vigilar, NULL);
    gtk_main();
    _exit(0);
}

// ---- The tool ----

struct Hijo {
    pid_t pid;
    int eventos, ordenes;
    std::string pendiente;  // what came and is not a whole line yet
    gint64 segmento = 0, llamada = 0, sala = 0;
};

// Reads what the children said until `listo` holds or `segundos` pass; whether it held.
template <typename F> static bool Leer_Hasta(std::vector<Hijo> &hijos, int segundos, F listo)
{
    gint64 fin = g_get_monotonic_time() + (gint64)segundos * G_USEC_PER_SEC;
    while (!listo()) {
        gint64 ahora = g_get_monotonic_time();
        if (ahora >= fin)
            return false;
        fd_set lectura;
        FD_ZERO(&lectura);
        int mayor = -1;
        for (Hijo &h : hijos) {
            FD_SET(h.eventos, &lectura);
            mayor = std::max(mayor, h.eventos);
        }
        timeval espera = {0, 100000};
        if (select(mayor + 1, &lectura, NULL, NULL, &espera) <= 0)
            continue;
        for (Hijo &h : hijos) {
            if (!FD_ISSET(h.eventos, &lectura))
                continue;
            char area[256];
            ssize_t n = read(h.eventos, area, sizeof area);
            if (n <= 0)
                continue;
            h.pendiente.append(area, (size_t)n);
            for (size_t p; (p = h.pendiente.find('\n')) != std::string::npos; h.pendiente.erase(0, p + 1)) {
                char evento[32];
                long long t;
                if (sscanf(h.pendiente.substr(0, p).c_str(), "%31s %lld", evento, &t) != 2)
                    continue;
                std::string e = evento;
                if (e == "segmento")
                    h.segmento = t;
                else if (e == "llamada")
                    h.llamada = t;
                else if (e == "sala")
                    h.sala = t;
                else
                    fprintf(stderr, "la llamada no pudo empezar\n");
            }
        }
    }
    return true;
}

// One round of n + n copies: ms from the call to the whole room, -1 when it never formed.
static double Medir_Ronda(const std::string &dir, const std::string &prefijo, int n, int ronda)
{
    std::vector<Hijo> hijos;
    for (int s = 1; s <= 2; s++)
        for (int i = 0; i < n; i++) {
            std::string host = std::string(s == 1 ? "u" : "v") + std::to_string(i);
            std::string home = dir + "/r" + std::to_string(ronda) + "-" + host;
            mkdir(home.c_str(), 0755);
            FILE *f = fopen((home + "/.parlox.conf").c_str(), "w");
            fprintf(f, "NOMBRE \"%s-%d\"\n", host.c_str(), ronda);
            fclose(f);
            int eventos[2], ordenes[2];
            if (pipe(eventos) != 0 || pipe(ordenes) != 0)
                exit(1);
            pid_t pid = fork();
            if (pid == 0) {
                close(eventos[0]);
                close(ordenes[1]);
                Copia(prefijo + host, "unix:path=" + dir + "/" + host + "/bus", home, n - 1, 2 * n - 1, eventos[1],
                      ordenes[0]);
            }
            close(eventos[1]);
            close(ordenes[0]);
            Hijo h;
            h.pid = pid;
            h.eventos = eventos[0];
            h.ordenes = ordenes[1];
            hijos.push_back(h);
        }
    double ms = -1;
    bool segmentos = Leer_Hasta(hijos, ESPERA_SEGMENTO_S, [&] {
        return std::all_of(hijos.begin(), hijos.end(), [](const Hijo &h) { return h.segmento != 0; });
    });
    if (!segmentos) {
        fprintf(stderr, "N=%d ronda %d: algun segmento no formo su sala en %d s\n", n, ronda, ESPERA_SEGMENTO_S);
    } else if (std::any_of(hijos.begin(), hijos.end(), [](const Hijo &h) { return h.sala != 0; })) {
        fprintf(stderr, "N=%d ronda %d: una copia vio a todas antes de la llamada (cruza el mDNS?)\n", n, ronda);
    } else {
        std::string orden = "conectar " + Leer(dir + "/v0/ip") + "\n";
        if (write(hijos[0].ordenes, orden.data(), orden.size()) != (ssize_t)orden.size())
            exit(1);
        bool entera = Leer_Hasta(hijos, ESPERA_SALA_S, [&] {
            return hijos[0].llamada != 0 &&
                   std::all_of(hijos.begin(), hijos.end(), [](const Hijo &h) { return h.sala != 0; });
        });
        int con_todas = (int)std::count_if(hijos.begin(), hijos.end(), [](const Hijo &h) { return h.sala != 0; });
        if (entera) {
            gint64 ultima = 0;
            for (const Hijo &h : hijos)
                ultima = std::max(ultima, h.sala);
            ms = (ultima - hijos[0].llamada) / 1000.0;
        } else {
            fprintf(stderr, "N=%d ronda %d: sala no entera %d s tras la llamada (%d de %d copias con todas)\n", n,
                    ronda, ESPERA_SALA_S, con_todas, 2 * n);
        }
    }
    for (Hijo &h : hijos)
        kill(h.pid, SIGTERM);
    for (Hijo &h : hijos) {
        waitpid(h.pid, NULL, 0);
        close(h.eventos);
        close(h.ordenes);
    }
    return ms;
}

int main(int argc, char **argv)
{
    int rondas = argc > 1 ? atoi(argv[1]) : 5;
    std::vector<int> tamanhos;
    for (int i = 2; i < argc; i++)
        tamanhos.push_back(atoi(argv[i]));
    if (tamanhos.empty())
        tamanhos = {2, 5};
    int mayor = *std::max_element(tamanhos.begin(), tamanhos.end());
    std::string hosts;
    for (int i = 0; i < mayor; i++)
        hosts += " u" + std::to_string(i);
    for (int i = 0; i < mayor; i++)
        hosts += " v" + std::to_string(i) + "/2";
    std::string dir = Montar_Red("/tmp/parlox-subredes-XXXXXX", hosts);
    if (dir.empty())
        return 1;
    std::string prefijo = Leer(dir + "/prefijo");
    int ronda = 0, fallos = 0;
    for (int n : tamanhos) {
        std::vector<double> tiempos;
        for (int k = 0; k < rondas; k++) {
            double ms = Medir_Ronda(dir, prefijo, n, ronda++);
            if (ms < 0) {
                fallos++;
                printf("%d+%d ronda %d: la sala no se formo\n", n, n, k + 1);
            } else {
                printf("%d+%d ronda %d: sala entera %.0f ms tras la llamada\n", n, n, k + 1, ms);
                tiempos.push_back(ms);
            }
            fflush(stdout);
            sleep(2);  // the copies' goodbyes reach the daemons before the next round
        }
        if (tiempos.empty())
            printf("%d+%d: ninguna ronda formo la sala\n", n, n);
        else
            printf("%d+%d, mediana de %zu: sala entera %.0f ms tras la llamada (max %.0f)\n", n, n, tiempos.size(),
                   Mediana(tiempos), *std::max_element(tiempos.begin(), tiempos.end()));
        fflush(stdout);
    }
    Desmontar_Red(dir);
    return fallos == 0 ? 0 : 1;
}

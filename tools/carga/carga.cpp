// Load tool: runs the built program as a user would (its own HOME and working directory, on the
// current X display) and measures it from outside.
//
//   carga arranque --programa P --minima M [--rondas R]
//       Start-up to a mapped main window and resident memory at start, the program and the bare
//       GTK2 window taking turns. Needs a display with no window manager, so that the toplevel is
//       mapped by the client itself and the map is seen on the root window.
//   carga red --programa P [--peers N] [--segundos S] [--sondeos K] [--lineas L]
//       N scripted peers (1..100) over loopback: CPU while they are idle and while each sends a line
//       every 500 ms, resident memory at start / with N peers / after 10,000 and L received lines,
//       and the latency from a peer's send to the away reply. Needs a window manager (menus).
//
// Everything goes to 127.0.0.1 only; every loop is bounded in count and time.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mapeo_x11.hpp"

using Reloj = std::chrono::steady_clock;

static const char NICK[] = "Carganick";  // the program's nick, fixed through its settings file
static const char LLAVE[] = "Parlox_1.0.1";
static const char RESPUESTA_AUSENTE[] = "Estoy fuera...";
constexpr int PUERTO = 64000;
constexpr int MAX_PEERS_CARGA = 100;

// A 60-byte line that never names the program's nick.
static const char LINEA_60[] = "linea de carga para medir memoria y cpu del programa parlox.";
static_assert(sizeof LINEA_60 - 1 == 60);

static double Ms_Desde(Reloj::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Reloj::now() - t0).count();
}

static void Dormir_Ms(double ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::microseconds((long long)(ms * 1000)));
}

static std::string Ejecutar(const std::string &orden)
{
    std::string salida;
    FILE *tubo = popen(orden.c_str(), "r");
    if (tubo == NULL)
        return salida;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tubo)) > 0)
        salida.append(buf, n);
    pclose(tubo);
    while (!salida.empty() && salida.back() == '\n')
        salida.pop_back();
    return salida;
}

// ---- The process under test ----

struct Proceso {
    pid_t pid = -1;
    std::string directorio;  // its HOME and working directory
};

static std::string Directorio_Nuevo()
{
    char plantilla[] = "/tmp/parlox-carga-XXXXXX";
    if (mkdtemp(plantilla) == NULL) {
        perror("mkdtemp");
        exit(1);
    }
    std::ofstream(std::string(plantilla) + "/.parlox.conf") << "NOMBRE \"" << NICK << "\"\n";
    return plantilla;
}

static Proceso Lanzar(const std::string &programa)
{
    Proceso p;
    p.directorio = Directorio_Nuevo();
    p.pid = fork();
    if (p.pid == 0) {
        setenv("HOME", p.directorio.c_str(), 1);
        if (chdir(p.directorio.c_str()) != 0)
            _exit(127);
        execl(programa.c_str(), programa.c_str(), (char *)NULL);
        _exit(127);
    }
    return p;
}

static void Terminar(Proceso &p)
{
    if (p.pid <= 0)
        return;
    kill(p.pid, SIGTERM);
    int estado;
    for (int i = 0; i < 100 && waitpid(p.pid, &estado, WNOHANG) == 0; i++)
        Dormir_Ms(20);
    if (waitpid(p.pid, &estado, WNOHANG) == 0) {
        kill(p.pid, SIGKILL);
        waitpid(p.pid, &estado, 0);
    }
    p.pid = -1;
    std::error_code ec;
    std::filesystem::remove_all(p.directorio, ec);
}

static bool Vivo(const Proceso &p) { return p.pid > 0 && kill(p.pid, 0) == 0 && waitpid(p.pid, NULL, WNOHANG) == 0; }

static long Rss_kB(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string linea;
    while (std::getline(f, linea))
        if (linea.rfind("VmRSS:", 0) == 0)
            return std::atol(linea.c_str() + 6);
    return -1;
}

struct Cpu {
    double stat_s;      // utime + stime from /proc/<pid>/stat, clock-tick resolution
    double schedstat_s; // run time of every thread from schedstat, nanosecond resolution
};

static Cpu Leer_Cpu(pid_t pid)
{
    Cpu c{0, 0};
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string todo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t cierre = todo.rfind(')');  // the command name may hold blanks
    if (cierre != std::string::npos) {
        std::istringstream resto(todo.substr(cierre + 2));
        std::string campo;
        std::vector<std::string> campos;
        while (resto >> campo)
            campos.push_back(campo);
        // Fields 14 and 15 of the file; the state (field 3) is campos[0].
        if (campos.size() > 12)
            c.stat_s = (std::atof(campos[11].c_str()) + std::atof(campos[12].c_str())) / sysconf(_SC_CLK_TCK);
    }
    std::error_code ec;
    for (auto &tarea : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream s(tarea.path() / "schedstat");
        double ns = 0;
        if (s >> ns)
            c.schedstat_s += ns / 1e9;
    }
    return c;
}

// ---- Statistics ----

static double Mediana(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest-rank percentile.
static double Percentil(std::vector<double> v, double p)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    size_t rango = (size_t)std::ceil(p / 100.0 * v.size());
    return v[std::clamp<size_t>(rango, 1, v.size()) - 1];
}

// ---- Start-up ----

static int Modo_Arranque(const std::string &programa, const std::string &minima, int rondas)
{
    Display *pantalla = XOpenDisplay(NULL);
    if (pantalla == NULL) {
        fprintf(stderr, "Sin pantalla X (DISPLAY)\n");
        return 1;
    }
    XSelectInput(pantalla, DefaultRootWindow(pantalla), SubstructureNotifyMask);
    XSync(pantalla, True);

    struct Objetivo {
        const char *etiqueta;
        std::string ruta;
        const char *titulo;
        std::vector<double> ms, rss;
    } objetivos[2] = {{"parlox", programa, "Parlox", {}, {}}, {"minima", minima, "Ventana minima", {}, {}}};

    // One untimed start of each first, so both are timed with warm caches.
    for (int ronda = -1; ronda < rondas; ronda++) {
        for (int k = 0; k < 2; k++) {
            Objetivo &o = objetivos[(ronda + k + 2) % 2];  // alternate which goes first
            XSync(pantalla, True);
            auto t0 = Reloj::now();
            Proceso p = Lanzar(o.ruta);
            double ms = Esperar_Mapeo(pantalla, o.titulo, t0, 15000);
            Dormir_Ms(1500);  // first drawing and the first ticks done
            long rss = Rss_kB(p.pid);
            Terminar(p);
            if (ms < 0) {
                fprintf(stderr, "%s no mapeo su ventana\n", o.etiqueta);
                return 1;
            }
            if (ronda >= 0) {
                o.ms.push_back(ms);
                o.rss.push_back((double)rss);
                printf("ronda %d %s: arranque %.1f ms, VmRSS %ld kB\n", ronda, o.etiqueta, ms, rss);
            }
            Dormir_Ms(300);
        }
    }
    // Rounds are paired, so the ratio within each round also shows through a busy machine.
    std::vector<double> cocientes;
    for (size_t i = 0; i < objetivos[0].ms.size(); i++)
        cocientes.push_back(objetivos[0].ms[i] / objetivos[1].ms[i]);
    double ms_p = Mediana(objetivos[0].ms), ms_m = Mediana(objetivos[1].ms);
    double rss_p = Mediana(objetivos[0].rss), rss_m = Mediana(objetivos[1].rss);
    printf("\narranque_parlox_ms_mediana %.1f\n", ms_p);
    printf("arranque_minima_ms_mediana %.1f\n", ms_m);
    printf("arranque_cociente %.2f  (presupuesto <= 1.30)\n", ms_p / ms_m);
    printf("arranque_cociente_por_ronda_mediana %.2f\n", Mediana(cocientes));
    printf("rss_inicio_parlox_kB_mediana %.0f\n", rss_p);
    printf("rss_inicio_minima_kB_mediana %.0f\n", rss_m);
    printf("rss_inicio_diferencia_MB %.2f  (presupuesto <= 8)\n", (rss_p - rss_m) / 1024);
    XCloseDisplay(pantalla);
    return 0;
}

// ---- Scripted peers ----

struct Peer_Carga {
    int fd = -1;
    std::string recibido;  // bytes from the program not looked at yet
};

static bool Enviar(int fd, const std::string &datos)
{
    size_t hecho = 0;
    while (hecho < datos.size()) {
        ssize_t n = send(fd, datos.data() + hecho, datos.size() - hecho, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        hecho += (size_t)n;
    }
    return true;
}

// One receive, waiting up to `ms`: bytes appended to `area`; false on time-out, close or error.
static bool Recibir(int fd, std::string &area, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return false;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0)
        return false;
    area.append(buf, (size_t)n);
    return true;
}

// Connecting copy's side of the set-up: key, echo, own nick, the program's nick.
static bool Conectar_Peer(Peer_Carga &peer, int indice)
{
    peer.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(PUERTO);
    if (peer.fd < 0 || connect(peer.fd, (sockaddr *)&sa, sizeof sa) != 0)
        return false;
    int si = 1;
    setsockopt(peer.fd, IPPROTO_TCP, TCP_NODELAY, &si, sizeof si);
    if (!Enviar(peer.fd, LLAVE))
        return false;
    std::string eco;
    auto t0 = Reloj::now();
    while (eco.size() < 12 && Ms_Desde(t0) < 5000)
        if (!Recibir(peer.fd, eco, 5000))
            return false;
    if (eco.compare(0, 12, LLAVE) != 0)
        return false;
    char nick[16];
    snprintf(nick, sizeof nick, "p%03d", indice);
    if (!Enviar(peer.fd, nick))
        return false;
    std::string suyo = eco.substr(12);
    if (suyo.empty() && !Recibir(peer.fd, suyo, 5000))
        return false;
    return suyo == NICK;
}

static void Vaciar(std::vector<Peer_Carga> &peers)
{
    char buf[4096];
    for (auto &p : peers)
        while (recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
}

// Sends `probe` from `peer` and waits for the away reply: milliseconds, or -1 after `ms_max`.
static double Sondear(Peer_Carga &peer, int numero, int ms_max)
{
    peer.recibido.clear();
    std::string texto = std::string("hola ") + NICK + ", sondeo " + std::to_string(numero);
    auto t0 = Reloj::now();
    if (!Enviar(peer.fd, texto))
        return -1;
    while (Ms_Desde(t0) < ms_max) {
        if (peer.recibido.find(RESPUESTA_AUSENTE) != std::string::npos)
            return Ms_Desde(t0);
        Recibir(peer.fd, peer.recibido, 20);
    }
    return -1;
}

struct Resultado_Sondeos {
    std::vector<double> ms;
    int perdidos = 0;
};

// `k` probes, taking turns among the peers, each after a random pause so that the sends fall
// anywhere in the program's 500 ms tick.
static Resultado_Sondeos Sondeos(std::vector<Peer_Carga> &peers, int k, std::mt19937 &azar)
{
    Resultado_Sondeos r;
    std::uniform_real_distribution<double> pausa(0, 500);
    for (int i = 0; i < k; i++) {
        Dormir_Ms(100 + pausa(azar));
        Vaciar(peers);
        double ms = Sondear(peers[i % peers.size()], i, 3000);
        if (getenv("CARGA_DETALLE"))
            fprintf(stderr, "sondeo %d %.1f ms\n", i, ms);
        if (ms < 0)
            r.perdidos++;
        else
            r.ms.push_back(ms);
    }
    Dormir_Ms(600);
    Vaciar(peers);
    return r;
}

static void Informe_Sondeos(const char *clave, const Resultado_Sondeos &r)
{
    printf("%s_sondeos %zu perdidos %d\n", clave, r.ms.size(), r.perdidos);
    printf("%s_mediana_ms %.1f  (presupuesto <= 280)\n", clave, Mediana(r.ms));
    printf("%s_p99_ms %.1f  (presupuesto <= 520)\n", clave, Percentil(r.ms, 99));
    printf("%s_max_ms %.1f\n", clave, r.ms.empty() ? NAN : *std::max_element(r.ms.begin(), r.ms.end()));
    fflush(stdout);
}

// Every peer sends one line every `periodo_ms`, the peers evenly spread over the period, until
// `lineas` lines have been sent or `ms_max` pass. Returns the lines sent.
static long Enviar_Lineas(std::vector<Peer_Carga> &peers, double periodo_ms, long lineas, double ms_max)
{
    auto t0 = Reloj::now();
    size_t n = peers.size();
    long enviadas = 0;
    for (long vuelta = 0; enviadas < lineas; vuelta++) {
        for (size_t i = 0; i < n && enviadas < lineas; i++) {
            double cuando = vuelta * periodo_ms + i * periodo_ms / n;
            if (cuando >= ms_max)
                return enviadas;
            Dormir_Ms(cuando - Ms_Desde(t0));
            if (!Enviar(peers[i].fd, LINEA_60)) {
                fprintf(stderr, "Fallo enviando desde el peer %zu\n", i);
                return enviadas;
            }
            enviadas++;
        }
        if (vuelta % 20 == 0)
            Vaciar(peers);
    }
    return enviadas;
}

static double Cpu_Pct(const Cpu &a, const Cpu &b, double ms, bool precisa)
{
    return 100.0 * (precisa ? b.schedstat_s - a.schedstat_s : b.stat_s - a.stat_s) / (ms / 1000);
}

// CPU use over `segundos`, with the peers silent (NULL) or each sending a line every 500 ms.
// Returns the lines sent.
static long Informe_Cpu(const char *clave, pid_t pid, std::vector<Peer_Carga> *peers, double segundos)
{
    Cpu a = Leer_Cpu(pid);
    auto t0 = Reloj::now();
    long lineas = 0;
    if (peers)
        lineas = Enviar_Lineas(*peers, 500, 1L << 40, segundos * 1000);
    else
        Dormir_Ms(segundos * 1000);
    double ms = Ms_Desde(t0);
    Cpu b = Leer_Cpu(pid);
    printf("%s_cpu_pct_stat %.3f\n", clave, Cpu_Pct(a, b, ms, false));
    printf("%s_cpu_pct_schedstat %.3f  (%.1f s", clave, Cpu_Pct(a, b, ms, true), ms / 1000);
    if (peers)
        printf(", %ld lineas", lineas);
    printf(")\n");
    fflush(stdout);
    return lineas;
}

// Puts the program in away mode through its "Modos" menu, with the keyboard as a user would.
static void Modo_Fuera(const std::string &ventana)
{
    Ejecutar("xdotool windowactivate --sync " + ventana + " >/dev/null 2>&1; sleep 0.3; "
             "xdotool key --clearmodifiers F10; sleep 0.3; xdotool key Right; sleep 0.3; "
             "xdotool key Down Down; sleep 0.3; xdotool key Return");
}

static int Modo_Red(const std::string &programa, int num_peers, double segundos, int num_sondeos,
                    long lineas_max)
{
    signal(SIGPIPE, SIG_IGN);
    std::mt19937 azar(12345);
    Proceso p = Lanzar(programa);
    std::string ventana;
    for (int i = 0; i < 150 && ventana.empty() && Vivo(p); i++) {
        ventana = Ejecutar("xdotool search --onlyvisible --pid " + std::to_string(p.pid) +
                           " --name '^Parlox$' 2>/dev/null | head -n 1");
        if (ventana.empty())
            Dormir_Ms(100);
    }
    if (ventana.empty()) {
        fprintf(stderr, "La ventana de Parlox no aparecio\n");
        Terminar(p);
        return 1;
    }
    Dormir_Ms(2000);
    printf("peers %d\n", num_peers);
    printf("rss_inicio_kB %ld\n", Rss_kB(p.pid));
    fflush(stdout);

    std::vector<Peer_Carga> peers((size_t)num_peers);
    auto t0 = Reloj::now();
    for (int i = 0; i < num_peers; i++)
        if (!Conectar_Peer(peers[i], i)) {
            fprintf(stderr, "No se pudo conectar el peer %d\n", i);
            Terminar(p);
            return 1;
        }
    printf("conexion_de_%d_peers_s %.1f\n", num_peers, Ms_Desde(t0) / 1000);

    // Away mode, checked with one probe; the keys are tried again if the menu did not take them.
    int intentos = 0;
    for (; intentos < 3; intentos++) {
        Modo_Fuera(ventana);
        Dormir_Ms(500);
        Vaciar(peers);
        if (Sondear(peers[0], -1, 2000) >= 0)
            break;
    }
    if (intentos == 3) {
        fprintf(stderr, "No se pudo poner el modo Fuera\n");
        Terminar(p);
        return 1;
    }
    printf("modo_fuera_intentos %d\n", intentos + 1);
    Dormir_Ms(1000);
    Vaciar(peers);

    Informe_Cpu("inactivo", p.pid, NULL, segundos);
    long rss_base = Rss_kB(p.pid);
    printf("rss_con_peers_kB %ld\n", rss_base);
    fflush(stdout);

    // Lines the program has received and printed since rss_base: probes, then the peers' lines.
    Resultado_Sondeos sondeos = Sondeos(peers, num_sondeos, azar);
    Informe_Sondeos("fuera", sondeos);
    long recibidas = num_sondeos;
    recibidas += Informe_Cpu("activo", p.pid, &peers, segundos);

    if (lineas_max > 0) {
        // Filler lines at a pace the ticks always take apart: with 500 ms ticks and 600 ms between
        // one peer's lines, two of its lines never meet in one receive.
        for (long meta : {10000L, lineas_max}) {
            if (meta <= recibidas)
                continue;
            recibidas += Enviar_Lineas(peers, 600, meta - recibidas, 1.8e6);
            Dormir_Ms(1500);
            long rss = Rss_kB(p.pid);
            printf("rss_tras_%ld_lineas_kB %ld  (%.0f bytes por linea recibida)\n", recibidas, rss,
                   (rss - rss_base) * 1024.0 / recibidas);
            fflush(stdout);
        }
        Vaciar(peers);
        Informe_Sondeos("fuera_tras_llenar", Sondeos(peers, std::min(num_sondeos, 50), azar));
    }
    if (!Vivo(p)) {
        fprintf(stderr, "Parlox termino durante la carga\n");
        return 1;
    }
    for (auto &peer : peers)
        close(peer.fd);
    Terminar(p);
    return 0;
}

static void Uso()
{
    fprintf(stderr,
            "uso: carga arranque --programa P --minima M [--rondas R]\n"
            "     carga red --programa P [--peers N] [--segundos S] [--sondeos K] [--lineas L]\n");
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);  // figures show as they come, also into a file
    if (argc < 2) {
        Uso();
        return 2;
    }
    std::string modo = argv[1], programa = "build/parlox", minima;
    int rondas = 15, num_peers = 1, sondeos = 200;
    double segundos = 30;
    long lineas = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string o = argv[i], v = argv[i + 1];
        if (o == "--programa")
            programa = v;
        else if (o == "--minima")
            minima = v;
        else if (o == "--rondas")
            rondas = std::clamp(std::atoi(v.c_str()), 1, 100);
        else if (o == "--peers")
            num_peers = std::clamp(std::atoi(v.c_str()), 1, MAX_PEERS_CARGA);
        else if (o == "--segundos")
            segundos = std::clamp(std::atof(v.c_str()), 1.0, 600.0);
        else if (o == "--sondeos")
            sondeos = std::clamp(std::atoi(v.c_str()), 1, 2000);
        else if (o == "--lineas")
            lineas = std::clamp(std::atol(v.c_str()), 0L, 200000L);
        else {
            Uso();
            return 2;
        }
    }
    programa = std::filesystem::absolute(programa);
    if (modo == "arranque" && !minima.empty())
        return Modo_Arranque(programa, std::filesystem::absolute(minima), rondas);
    if (modo == "red")
        return Modo_Red(programa, num_peers, segundos, sondeos, lineas);
    Uso();
    return 2;
}

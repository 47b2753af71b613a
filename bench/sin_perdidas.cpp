// What the framed links cost and how fast they serve, with real copies on test hosts (each with its
// own avahi-daemon, bus, HOME and history), four figures:
//  1. relay: three copies, a blackhole route between the first and the third; from the Return of a
//     line typed at the first to the line in the third's conversation (it can only come through the
//     second). Median of 11 lines, one every 2 s.
//  2. catch-up: two copies hold 1,000 lines typed at one of them; a new copy starts on a host of its
//     own; from the first "Conectado con" in its conversation to the last of the 1,000 lines there.
//     Five late copies, one after the other.
//  3. idle traffic: a room of N copies (10 unless given) that has formed; what arrives at every host
//     on TCP port 64000 (tcpdump on each host's interface, incoming only, so each packet once) over
//     60 s without typing, frames with their Ethernet, IP and TCP headers and the TCP payload alone,
//     per second and per link (N(N-1)/2 links).
//  4. CPU per line: in the same room, user+system CPU of all copies (/proc/<pid>/stat) from the first
//     of 30 lines typed at one copy (one every 550 ms: an unframed link takes one line per peer and
//     tick of 500 ms) until every copy shows the last, plus 2 s for the summaries that follow,
//     divided by 30; with the CPU the room uses idle over as long taken off too. Three bursts, with
//     the bytes they put on port 64000. Then the same in a room whose copies do not offer the framed
//     protocol (today's TLS links, Transporte_Ofrecer_Enmarcado(0)), idle traffic over 20 s there.
// Each copy is a child of this tool running the program's own start-up (main window shown, then the
// main loop). Lines are typed as a user does: the text put in the input line, then Return as an X
// key event sent to the main window, which reaches the entry's own key handler. The times come from
// the copies' own monotonic clock (one clock for every process on the machine): the Return, and the
// insertion of the line into the conversation's buffer. Needs root, tcpdump; run through correr.sh:
//   bench/correr.sh build-bench/bench/sin_perdidas [N [FIGURAS]]   ("10 34": a room of 10, 3 and 4 only)
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "comun.hpp"
#include "ventana_principal.hpp"
#include "net.hpp"
#include "transporte.hpp"
#include "conversacion.hpp"

// ---- One copy (a child) ----
// Orders from the tool, one a line on its pipe:
//   decir TEXTO                  types one line
//   rafaga N LETRA INTERVALO_MS  types N lines "#<LETRA><k> ...", the last ending its mark with '!'
//   peers                        tells how many peers its table holds
// What it tells the tool, one a line on the shared pipe: "<copy> <event> <µs> [mark]", events
// "sala" (its peer table holds the peers that make its room), "conectado" (the first "Conectado
// con" in its conversation), "enviada" (a typed line's Return, with the line's mark) and "marca" (a
// line with a mark ending in '!' inserted into its conversation), "peers" (the count as the mark).

static int indice_copia;
static int eventos_fd;
static int peers_esperados;
static GtkWidget *entrada;
static GQueue por_teclear = G_QUEUE_INIT;  // texts (g_free) waiting to be typed
static int intervalo_ms;                   // between two typed lines of a burst
static gint64 proxima_tecla;               // not before this, µs
static bool esperando_return;              // a line was typed and its Return not handled yet
static std::string ordenes;                // what came on the order pipe and is not a whole line yet

static void Contar(const char *evento, gint64 t, const std::string &marca = "")
{
    char linea[160];
    int n = g_snprintf(linea, sizeof linea, "%d %s %lld %s\n", indice_copia, evento, (long long)t, marca.c_str());
    if (write(eventos_fd, linea, n) != n)
        _exit(3);
}

// The mark of a text ("#R12!" gives "R12"), "" when none ends in '!' (or none at all with
// `cualquiera`).
static std::string Marca(const char *texto, size_t largo, size_t desde, size_t *fin, bool cualquiera = false)
{
    const char *p = (const char *)memchr(texto + desde, '#', largo - desde);
    *fin = largo;
    if (p == NULL)
        return "";
    size_t i = p - texto + 1;
    *fin = i;
    if (i >= largo || !g_ascii_isupper(texto[i]))
        return "";
    size_t j = i + 1;
    while (j < largo && g_ascii_isdigit(texto[j]))
        j++;
    if (j == i + 1 || (!cualquiera && (j >= largo || texto[j] != '!')))
        return "";
    *fin = j;
    return std::string(texto + i, j - i);
}

static void Al_Insertar(GtkTextBuffer *, GtkTextIter *, gchar *texto, gint largo, gpointer)
{
    static bool conectado_dicho;
    static std::set<std::string> vistas;
    gint64 ahora = g_get_monotonic_time();
    size_t n = largo < 0 ? strlen(texto) : (size_t)largo;
    if (!conectado_dicho && g_strstr_len(texto, n, "Conectado con") != NULL) {
        conectado_dicho = true;
        Contar("conectado", ahora);
    }
    for (size_t desde = 0, fin = 0; desde < n; desde = fin) {
        std::string marca = Marca(texto, n, desde, &fin);
        if (!marca.empty() && vistas.insert(marca).second)
            Contar("marca", ahora, marca);
    }
}

// Return pressed and released on the main window, as the X server delivers a key: GTK gives it to
// the window's focus widget, the entry.
static void Pulsar_Return()
{
    GdkWindow *ventana = Get_Main_Window()->window;
    Display *d = GDK_WINDOW_XDISPLAY(ventana);
    XKeyEvent tecla = {};
    tecla.display = d;
    tecla.window = GDK_WINDOW_XID(ventana);
    tecla.root = DefaultRootWindow(d);
    tecla.time = CurrentTime;
    tecla.same_screen = True;
    tecla.keycode = XKeysymToKeycode(d, XK_Return);
    for (int tipo : {KeyPress, KeyRelease}) {
        tecla.type = tipo;
        XSendEvent(d, tecla.window, False, 0, (XEvent *)&tecla);
    }
    XFlush(d);
}

static guint fuente_teclear;  // the 1 ms typing timer, only while lines wait: idle copies stay idle

static gboolean Teclear(gpointer)
{
    if (!esperando_return && g_queue_is_empty(&por_teclear)) {
        fuente_teclear = 0;
        return FALSE;
    }
    if (esperando_return) {
        if (gtk_entry_get_text(GTK_ENTRY(entrada))[0] != '\0')
            return TRUE;  // the entry empties as its Return is handled
        esperando_return = false;
    }
    gint64 ahora = g_get_monotonic_time();
    if (g_queue_is_empty(&por_teclear) || ahora < proxima_tecla)
        return TRUE;
    char *texto = (char *)g_queue_pop_head(&por_teclear);
    gtk_widget_grab_focus(entrada);
    gtk_entry_set_text(GTK_ENTRY(entrada), texto);
    size_t fin;
    std::string marca = Marca(texto, strlen(texto), 0, &fin, true);
    g_free(texto);
    esperando_return = true;
    proxima_tecla = ahora + (gint64)intervalo_ms * 1000;
    Contar("enviada", g_get_monotonic_time(), marca);
    Pulsar_Return();
    return TRUE;
}

static void Orden(const std::string &linea)
{
    if (linea.rfind("decir ", 0) == 0) {
        intervalo_ms = 0;
        g_queue_push_tail(&por_teclear, g_strdup(linea.c_str() + 6));
        return;
    }
    int n = 0, intervalo = 0;
    char letra = 0;
    if (linea == "peers") {
        Contar("peers", g_get_monotonic_time(), std::to_string(Get_Lista()->num_peers));
        return;
    }
    if (sscanf(linea.c_str(), "rafaga %d %c %d", &n, &letra, &intervalo) == 3) {
        intervalo_ms = intervalo;
        for (int k = 0; k < n; k++)
            g_queue_push_tail(&por_teclear, g_strdup_printf("#%c%d%s linea %d de una rafaga de %d", letra, k,
                                                            k == n - 1 ? "!" : "", k, n));
    }
}

static gboolean Leer_Ordenes(GIOChannel *canal, GIOCondition, gpointer)
{
    char buf[512];
    ssize_t n = read(g_io_channel_unix_get_fd(canal), buf, sizeof buf);
    if (n <= 0)
        _exit(0);  // the tool is gone
    ordenes.append(buf, n);
    for (size_t fin; (fin = ordenes.find('\n')) != std::string::npos; ordenes.erase(0, fin + 1))
        Orden(ordenes.substr(0, fin));
    if (fuente_teclear == 0 && !g_queue_is_empty(&por_teclear))
        fuente_teclear = g_timeout_add(1, Teclear, NULL);
    return TRUE;
}

static gboolean Mirar_Sala(gpointer)
{
    if (Get_Lista()->num_peers < peers_esperados)
        return TRUE;
    Contar("sala", g_get_monotonic_time());
    return FALSE;
}

static void Copia(const std::string &red, const std::string &bus, const std::string &home, int indice, int peers,
                  bool enmarcado, int fd_ordenes, int fd_eventos)
{
    Entrar_En_Host(red, bus, home);
    indice_copia = indice;
    peers_esperados = peers;
    eventos_fd = fd_eventos;
    Transporte_Ofrecer_Enmarcado(enmarcado ? 1 : 0);
    gtk_init(NULL, NULL);
    gtk_widget_show(create_Ventana_Principal());
    entrada = lookup_widget(Get_Main_Window(), "Text_buffer_usuario");
    g_signal_connect_after(Buffer(), "insert-text", G_CALLBACK(Al_Insertar), NULL);
    g_io_add_watch(g_io_channel_unix_new(fd_ordenes), (GIOCondition)(G_IO_IN | G_IO_HUP), Leer_Ordenes, NULL);
    g_timeout_add(10, Mirar_Sala, NULL);
    gtk_main();
    _exit(0);
}

// ---- The tool ----

static std::string dir, prefijo;
static int eventos[2];  // the copies' events: read end, write end

struct Hijo {
    pid_t pid = 0;
    int ordenes = -1;
};

struct Evento {
    int copia;
    std::string que;
    gint64 t;
    std::string marca;
};
static std::deque<Evento> llegados;  // a deque: what Esperar_Evento points to stays put
static std::string pendiente;  // an event line not whole yet

static int ronda_home;

static std::string Ns(int host) { return prefijo + "h" + std::to_string(host); }
static std::string Ip(int host) { return "10.77.0." + std::to_string(host + 1); }

static Hijo Arrancar(int host, int indice, int peers, bool enmarcado)
{
    std::string h = "h" + std::to_string(host);
    std::string home = dir + "/home" + std::to_string(ronda_home++) + "-" + h;
    mkdir(home.c_str(), 0755);
    FILE *f = fopen((home + "/.parlox.conf").c_str(), "w");
    fprintf(f, "NOMBRE \"Copia%d\"\n", indice);
    fclose(f);
    int tubo[2];
    if (pipe(tubo) != 0)
        exit(1);
    Hijo c;
    fflush(stdout);  // nothing buffered here goes out a second time from the child
    c.pid = fork();
    if (c.pid == 0) {
        close(tubo[1]);
        close(eventos[0]);
        Copia(Ns(host), "unix:path=" + dir + "/" + h + "/bus", home, indice, peers, enmarcado, tubo[0], eventos[1]);
    }
    close(tubo[0]);
    c.ordenes = tubo[1];
    return c;
}

static void Parar(std::vector<Hijo> &copias)
{
    for (Hijo &c : copias)
        kill(c.pid, SIGTERM);
    for (Hijo &c : copias) {
        waitpid(c.pid, NULL, 0);
        close(c.ordenes);
    }
    copias.clear();
}

static void Ordenar(const Hijo &c, const std::string &orden)
{
    std::string linea = orden + "\n";
    if (write(c.ordenes, linea.data(), linea.size()) != (ssize_t)linea.size())
        fprintf(stderr, "una copia no tomo la orden %s\n", orden.c_str());
}

// The first event (new or already come) that `copia` tells with `que` and `marca` ("" for any);
// waits up to `ms`. NULL when none came.
static const Evento *Esperar_Evento(int copia, const std::string &que, const std::string &marca, int ms)
{
    gint64 fin = g_get_monotonic_time() + (gint64)ms * 1000;
    for (size_t visto = 0;;) {
        for (; visto < llegados.size(); visto++) {
            const Evento &e = llegados[visto];
            if (e.copia == copia && e.que == que && (marca.empty() || e.marca == marca))
                return &llegados[visto];
        }
        gint64 queda = fin - g_get_monotonic_time();
        if (queda <= 0)
            return NULL;
        fd_set lectura;
        FD_ZERO(&lectura);
        FD_SET(eventos[0], &lectura);
        timeval espera = {(time_t)(queda / 1000000), (suseconds_t)(queda % 1000000)};
        if (select(eventos[0] + 1, &lectura, NULL, NULL, &espera) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(eventos[0], buf, sizeof buf);
        if (n <= 0)
            continue;
        pendiente.append(buf, n);
        for (size_t f; (f = pendiente.find('\n')) != std::string::npos; pendiente.erase(0, f + 1)) {
            Evento e;
            char que_[32] = "", marca_[64] = "";
            long long t = 0;
            if (sscanf(pendiente.substr(0, f).c_str(), "%d %31s %lld %63s", &e.copia, que_, &t, marca_) < 3)
                continue;
            e.que = que_;
            e.t = t;
            e.marca = marca_;
            llegados.push_back(e);
        }
    }
}

// The copies' user+system CPU time so far, ms.
static double Cpu_Ms(const std::vector<Hijo> &copias)
{
    double ticks = 0;
    for (const Hijo &c : copias) {
        std::string stat = Leer("/proc/" + std::to_string(c.pid) + "/stat");
        size_t p = stat.rfind(')');
        unsigned long long utime = 0, stime = 0;
        // After the name: state, then fields 4..13, then utime (14) and stime (15).
        if (p != std::string::npos &&
            sscanf(stat.c_str() + p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2)
            ticks += utime + stime;
    }
    return ticks * 1000.0 / sysconf(_SC_CLK_TCK);
}

// The machine's share of busy CPU between two readings of /proc/stat (all cores).
struct Carga {
    unsigned long long ocupado = 0, total = 0;
};
static Carga Leer_Carga()
{
    Carga c;
    FILE *f = fopen("/proc/stat", "r");
    unsigned long long v[8] = {};
    if (f && fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                    &v[7]) == 8) {
        for (unsigned long long x : v)
            c.total += x;
        c.ocupado = c.total - v[3] - v[4];
    }
    if (f)
        fclose(f);
    return c;
}
static std::vector<std::string> cargas;  // one line for each figure
static void Anotar_Carga(const char *que, const Carga &antes)
{
    Carga ahora = Leer_Carga();
    double pct = ahora.total > antes.total ? 100.0 * (ahora.ocupado - antes.ocupado) / (ahora.total - antes.total) : -1;
    std::string media = Leer("/proc/loadavg");
    char linea[256];
    g_snprintf(linea, sizeof linea, "%-28s CPU de la maquina ocupada %.0f %%, loadavg al final %s", que, pct,
               media.substr(0, media.find(' ', media.find(' ', media.find(' ') + 1) + 1)).c_str());
    cargas.push_back(linea);
}

static bool Sala_Formada(const std::vector<int> &indices, int ms)
{
    for (int i : indices)
        if (Esperar_Evento(i, "sala", "", ms) == NULL) {
            fprintf(stderr, "la copia %d no completo su sala\n", i);
            return false;
        }
    return true;
}

static void Cortar(int x, int y, bool cortar)
{
    for (auto [desde, hacia] : {std::pair{x, y}, std::pair{y, x}}) {
        std::string orden = "ip netns exec " + Ns(desde) + " ip route " + (cortar ? "add" : "del") + " blackhole " +
                            Ip(hacia) + "/32";
        if (system(orden.c_str()) != 0)
            fprintf(stderr, "fallo: %s\n", orden.c_str());
    }
}

struct Cifra {
    std::vector<double> v;
    std::string Texto(const char *formato = "%.0f") const
    {
        if (v.empty())
            return "sin datos";
        char m[32], a[32], b[32], linea[128];
        g_snprintf(m, sizeof m, formato, Mediana(v));
        g_snprintf(a, sizeof a, formato, *std::min_element(v.begin(), v.end()));
        g_snprintf(b, sizeof b, formato, *std::max_element(v.begin(), v.end()));
        g_snprintf(linea, sizeof linea, "%s (%s..%s, n=%zu)", m, a, b, v.size());
        return linea;
    }
};

// 1. Relay across a broken pair, ms per line.
static Cifra Medir_Relevo()
{
    Cifra c;
    Carga carga = Leer_Carga();
    Cortar(0, 2, true);
    std::vector<Hijo> copias;
    copias.push_back(Arrancar(0, 0, 1, true));
    copias.push_back(Arrancar(1, 1, 2, true));
    copias.push_back(Arrancar(2, 2, 1, true));
    if (Sala_Formada({0, 1, 2}, 40000)) {
        sleep(2);
        for (int k = 0; k < 11; k++) {
            std::string marca = "R" + std::to_string(k);
            Ordenar(copias[0], "decir #" + marca + "! una linea que pasa por la segunda copia");
            const Evento *ida = Esperar_Evento(0, "enviada", marca, 5000);
            gint64 t0 = ida ? ida->t : 0;
            const Evento *llegada = Esperar_Evento(2, "marca", marca, 15000);
            if (ida == NULL || llegada == NULL)
                fprintf(stderr, "la linea %s no llego a la tercera copia\n", marca.c_str());
            else {
                c.v.push_back((llegada->t - t0) / 1000.0);
                printf("relevo %2d: %.0f ms\n", k, c.v.back());
                fflush(stdout);
            }
            usleep(2000000);
        }
        // The first and the third never linked: each still holds the second copy alone.
        for (int i : {0, 2}) {
            Ordenar(copias[i], "peers");
            const Evento *e = Esperar_Evento(i, "peers", "", 5000);
            printf("la copia %d tiene %s peer(s) al final\n", i, e ? e->marca.c_str() : "?");
            if (e == NULL || e->marca != "1")
                c.v.clear();
        }
    }
    Parar(copias);
    Cortar(0, 2, false);
    Anotar_Carga("1. relevo", carga);
    return c;
}

// 2. Catch-up of 1,000 lines to late copies, ms each.
static Cifra Medir_Al_Dia(double *rafaga_ms)
{
    Cifra c;
    Carga carga = Leer_Carga();
    std::vector<Hijo> copias;
    copias.push_back(Arrancar(3, 10, 1, true));
    copias.push_back(Arrancar(4, 11, 1, true));
    if (Sala_Formada({10, 11}, 40000)) {
        sleep(1);
        Ordenar(copias[0], "rafaga 1000 H 0");
        const Evento *primera = Esperar_Evento(10, "enviada", "H0", 10000);
        const Evento *ultima = Esperar_Evento(11, "marca", "H999", 180000);
        if (primera == NULL || ultima == NULL) {
            fprintf(stderr, "las 1000 lineas no llegaron a la segunda copia\n");
            Parar(copias);
            return c;
        }
        *rafaga_ms = (ultima->t - primera->t) / 1000.0;
        printf("1000 lineas tecleadas en la primera, en la segunda a los %.0f ms\n", *rafaga_ms);
        sleep(3);  // the summaries that follow the burst are over
        for (int r = 0; r < 5; r++) {
            int indice = 20 + r;
            Hijo tarde = Arrancar(5 + r, indice, 2, true);
            const Evento *ultima_tarde = Esperar_Evento(indice, "marca", "H999", 30000);
            const Evento *enlace = Esperar_Evento(indice, "conectado", "", 1000);
            if (ultima_tarde == NULL || enlace == NULL)
                fprintf(stderr, "la copia tardia %d no mostro las 1000 lineas\n", r);
            else {
                c.v.push_back((ultima_tarde->t - enlace->t) / 1000.0);
                printf("al dia %d: %.0f ms desde \"Conectado con\"\n", r, c.v.back());
                fflush(stdout);
            }
            std::vector<Hijo> una = {tarde};
            Parar(una);
            sleep(1);
        }
    }
    Parar(copias);
    Anotar_Carga("2. al dia", carga);
    return c;
}

// What came in on port 64000 at every host while the captures ran: frame bytes and TCP payload.
struct Trafico {
    double bytes = 0, carga_util = 0, paquetes = 0;
};

static std::vector<pid_t> Capturar(int n)
{
    std::vector<pid_t> pids;
    for (int h = 0; h < n; h++) {
        pid_t p = fork();
        if (p == 0) {
            int nulo = open("/dev/null", O_WRONLY);
            dup2(nulo, 1);
            dup2(nulo, 2);
            std::string fichero = dir + "/captura-h" + std::to_string(h) + ".pcap";
            execlp("ip", "ip", "netns", "exec", Ns(h).c_str(), "tcpdump", "-i", "veth0", "-Q", "in", "-nn", "-s",
                   "128", "-U", "-w", fichero.c_str(), "tcp port 64000", (char *)NULL);
            _exit(127);
        }
        pids.push_back(p);
    }
    sleep(2);  // every tcpdump is listening
    return pids;
}

// Reads the classic pcap files the captures wrote (Ethernet frames).
static Trafico Terminar_Captura(const std::vector<pid_t> &pids)
{
    for (pid_t p : pids)
        kill(p, SIGINT);
    for (pid_t p : pids)
        waitpid(p, NULL, 0);
    Trafico t;
    for (size_t h = 0; h < pids.size(); h++) {
        std::string fichero = dir + "/captura-h" + std::to_string(h) + ".pcap";
        FILE *f = fopen(fichero.c_str(), "rb");
        unsigned char cabecera[24];
        if (f == NULL || fread(cabecera, 1, 24, f) != 24) {
            fprintf(stderr, "no hay captura de h%zu\n", h);
            if (f)
                fclose(f);
            continue;
        }
        guint32 registro[4];
        unsigned char trama[128];
        while (fread(registro, 4, 4, f) == 4) {
            guint32 tomados = registro[2], largo = registro[3];
            if (tomados > sizeof trama || fread(trama, 1, tomados, f) != tomados)
                break;
            t.bytes += largo;
            t.paquetes++;
            if (tomados >= 14 + 20 && trama[12] == 0x08 && trama[13] == 0x00) {
                const unsigned char *ip = trama + 14;
                unsigned total = ip[2] << 8 | ip[3], ihl = (ip[0] & 15) * 4;
                if (tomados >= 14 + ihl + 13) {
                    unsigned tcp = (ip[ihl + 12] >> 4) * 4;
                    if (total > ihl + tcp)
                        t.carga_util += total - ihl - tcp;
                }
            }
        }
        fclose(f);
        remove(fichero.c_str());
    }
    return t;
}

struct Sala {
    bool formada = false;
    double segundos_inactiva = 0;
    Trafico inactiva;
    double cpu_inactiva_ms_s = 0;  // CPU of all copies per second of idle room
    Cifra cpu_linea_bruta, cpu_linea_neta;  // ms per line
    Cifra entrega_ms;  // first Return to the last line in every copy
    Trafico rafagas;   // on port 64000 during the three bursts, from before the first to after the last
    int lineas_rafagas = 0;
};

// 3 and 4 in one room of `n` copies.
static Sala Medir_Sala(int n, bool enmarcado, int segundos_inactiva)
{
    Sala s;
    Carga carga = Leer_Carga();
    std::vector<Hijo> copias;
    std::vector<int> indices;
    int base = enmarcado ? 100 : 200;
    for (int i = 0; i < n; i++) {
        copias.push_back(Arrancar(i, base + i, n - 1, enmarcado));
        indices.push_back(base + i);
    }
    if (!Sala_Formada(indices, 90000)) {
        Parar(copias);
        return s;
    }
    s.formada = true;
    sleep(5);  // the summaries and presence of the room's set-up are over
    std::vector<pid_t> capturas = Capturar(n);
    double cpu0 = Cpu_Ms(copias);
    gint64 t0 = g_get_monotonic_time();
    sleep(segundos_inactiva);
    double cpu1 = Cpu_Ms(copias);
    gint64 t1 = g_get_monotonic_time();
    s.inactiva = Terminar_Captura(capturas);
    s.segundos_inactiva = (t1 - t0) / 1e6;
    s.cpu_inactiva_ms_s = (cpu1 - cpu0) / s.segundos_inactiva;
    Anotar_Carga(enmarcado ? "3. sala inactiva enmarcada" : "3. sala inactiva sin marcos", carga);

    carga = Leer_Carga();
    // An unframed link takes one line from each peer per tick (500 ms): the lines come slower than
    // that, so both rooms keep up and do the same work.
    const int lineas = 30, intervalo = 550;
    capturas = Capturar(n);
    for (int r = 0; r < 3; r++) {
        char letra = (char)('A' + r);
        std::string ultima = std::string(1, letra) + std::to_string(lineas - 1);
        double antes = Cpu_Ms(copias);
        gint64 inicio = g_get_monotonic_time();
        Ordenar(copias[0],
                std::string("rafaga ") + std::to_string(lineas) + " " + letra + " " + std::to_string(intervalo));
        gint64 llegada = 0;
        bool todas = true;
        for (int i : indices) {
            const Evento *e = Esperar_Evento(i, "marca", ultima, 30000);
            if (e == NULL)
                todas = false;
            else
                llegada = std::max(llegada, e->t);
        }
        const Evento *primera = Esperar_Evento(base, "enviada", std::string(1, letra) + "0", 1000);
        usleep(2000000);
        double despues = Cpu_Ms(copias);
        double segundos = (g_get_monotonic_time() - inicio) / 1e6;
        if (!todas || primera == NULL) {
            fprintf(stderr, "la rafaga %c no llego a todas las copias\n", letra);
            continue;
        }
        s.entrega_ms.v.push_back((llegada - primera->t) / 1000.0);
        s.cpu_linea_bruta.v.push_back((despues - antes) / lineas);
        s.cpu_linea_neta.v.push_back((despues - antes - s.cpu_inactiva_ms_s * segundos) / lineas);
        printf("%s, %d lineas: %.0f ms de CPU en %.1f s (%.0f de ellos inactiva)\n",
               enmarcado ? "enmarcada" : "sin marcos", lineas, despues - antes, segundos,
               s.cpu_inactiva_ms_s * segundos);
        fflush(stdout);
        sleep(1);
    }
    s.rafagas = Terminar_Captura(capturas);
    s.lineas_rafagas = 3 * lineas;
    Anotar_Carga(enmarcado ? "4. CPU por linea enmarcada" : "4. CPU por linea sin marcos", carga);
    Parar(copias);
    sleep(2);  // the goodbyes reach the daemons before the next room
    return s;
}

int main(int argc, char **argv)
{
    int n = argc > 1 ? atoi(argv[1]) : 10;
    std::string partes = argc > 2 ? argv[2] : "1234";  // which figures: "2" the catch-up alone
    if (n < 2 || n > 50) {
        fprintf(stderr, "uso: sin_perdidas [COPIAS_EN_LA_SALA [FIGURAS]]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int hosts = std::max(n, 10);
    std::string nombres;
    for (int i = 0; i < hosts; i++)
        nombres += " h" + std::to_string(i);
    dir = Montar_Red("/tmp/parlox-sin-perdidas-XXXXXX", nombres);
    if (dir.empty())
        return 1;
    prefijo = Leer(dir + "/prefijo");
    if (pipe(eventos) != 0)
        return 1;
    gint64 inicio = g_get_monotonic_time();

    Cifra relevo, al_dia;
    double rafaga_ms = -1;
    Sala con, sin;
    if (partes.find('1') != std::string::npos) {
        relevo = Medir_Relevo();
        sleep(2);
    }
    if (partes.find('2') != std::string::npos) {
        al_dia = Medir_Al_Dia(&rafaga_ms);
        sleep(2);
    }
    if (partes.find_first_of("34") != std::string::npos) {
        con = Medir_Sala(n, true, 60);
        sin = Medir_Sala(n, false, 20);
    }
    Desmontar_Red(dir);

    int enlaces = n * (n - 1) / 2;
    auto Por_Enlace = [&](const Sala &s, double bytes) {
        return s.formada && s.segundos_inactiva > 0 ? bytes / s.segundos_inactiva / enlaces : -1;
    };
    printf("\n%-58s %s\n", "cifra", "mediana (min..max, n)");
    printf("%-58s %s ms (objetivo < 1500)\n", "1. relevo por la segunda copia, Return -> conversacion",
           relevo.Texto().c_str());
    printf("%-58s %s ms (objetivo < 1000)\n", "2. al dia de 1000 lineas, \"Conectado con\" -> la ultima",
           al_dia.Texto().c_str());
    printf("%-58s %.0f ms\n", "   (las 1000 lineas tecleadas, de la primera en A a la ultima en B)", rafaga_ms);
    for (const Sala *s : {&con, &sin}) {
        const char *que = s == &con ? "enmarcada" : "sin marcos";
        if (!s->formada) {
            printf("sala de %d %s: no se formo\n", n, que);
            continue;
        }
        char titulo[96];
        g_snprintf(titulo, sizeof titulo, "3. sala de %d %s inactiva %.0f s, por enlace (%d)", n, que,
                   s->segundos_inactiva, enlaces);
        printf("%-58s %.1f B/s en tramas, %.1f B/s de carga TCP, %.2f paquetes/s%s\n", titulo,
               Por_Enlace(*s, s->inactiva.bytes), Por_Enlace(*s, s->inactiva.carga_util),
               Por_Enlace(*s, s->inactiva.paquetes),
               s == &con ? " (objetivo < 100 B/s)" : "");
        g_snprintf(titulo, sizeof titulo, "   CPU de la sala inactiva (%s)", que);
        printf("%-58s %.2f ms/s\n", titulo, s->cpu_inactiva_ms_s);
        g_snprintf(titulo, sizeof titulo, "4. CPU por linea, %s, bruta", que);
        printf("%-58s %s ms\n", titulo, s->cpu_linea_bruta.Texto("%.2f").c_str());
        g_snprintf(titulo, sizeof titulo, "   CPU por linea, %s, menos la inactiva", que);
        printf("%-58s %s ms\n", titulo, s->cpu_linea_neta.Texto("%.2f").c_str());
        g_snprintf(titulo, sizeof titulo, "   en la red por linea escrita (%s)", que);
        printf("%-58s %.0f B en tramas, %.0f B de carga TCP, %.1f paquetes\n", titulo,
               s->rafagas.bytes / std::max(1, s->lineas_rafagas),
               s->rafagas.carga_util / std::max(1, s->lineas_rafagas),
               s->rafagas.paquetes / std::max(1, s->lineas_rafagas));
        g_snprintf(titulo, sizeof titulo, "   entrega de 30 lineas a las %d copias (%s)", n, que);
        printf("%-58s %s ms\n", titulo, s->entrega_ms.Texto().c_str());
    }
    if (!con.cpu_linea_bruta.v.empty() && !sin.cpu_linea_bruta.v.empty())
        printf("%-58s %.2fx bruta, %.2fx menos la inactiva (objetivo <= 1.5x)\n", "4. enmarcada / sin marcos",
               Mediana(con.cpu_linea_bruta.v) / Mediana(sin.cpu_linea_bruta.v),
               Mediana(con.cpu_linea_neta.v) / Mediana(sin.cpu_linea_neta.v));
    printf("\ncarga de la maquina mientras se media:\n");
    for (const std::string &l : cargas)
        printf("  %s\n", l.c_str());
    printf("duracion total %.0f s\n", (g_get_monotonic_time() - inicio) / 1e6);
    return 0;
}

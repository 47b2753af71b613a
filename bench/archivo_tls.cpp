// A file's bytes between two test hosts joined by a veth pair, through file connections
// (transferencia.hpp) beside a plain GnuTLS TLS 1.3 stream written here with the same pre-shared key
// and priorities: the throughput of each, their ratio, and how much each end's resident memory grew
// while it ran. Root (it makes the two network namespaces), run the way the tests run:
//   bench/correr.sh build-bench/bench/archivo_tls [MB] [rounds]      (default 1000 MB, 3 rounds)
// The same binary plays each end inside a namespace: "servir", "tirar IP MB", "plano-servir",
// "plano-tirar IP MB".
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

#include "capa_sockets.hpp"
#include "clave.hpp"
#include "configuracion.hpp"
#include "derivacion.hpp"
#include "enlace.hpp"
#include "net.hpp"
#include "net_interno.hpp"
#include "transferencia.hpp"
#include "util.hpp"

// Conducir joins two network namespaces, fills a file with random bytes and, for each round, has
// Una time a plain transfer and then a Parlox one. Una starts this binary once in each namespace
// through popen, and the ends answer on stdout with "name value" lines that Valor picks apart. A
// serving end must print "listo" before its taker is started, and it leaves by itself after one
// transfer. Each end is its own process, so the static counters and memory figures start fresh
// every time. The driver keeps the median time and the largest memory growth of each kind.
static const char FICHERO[] = "/tmp/parlox-bench-archivo.bin";
// NORMAL with its versions and key exchanges taken out and only TLS 1.3 and the two PSK exchanges
// put back; both of those add an ephemeral Diffie-Hellman step to the shared key.
static const char PRIORIDADES[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-KX-ALL:+ECDHE-PSK:+DHE-PSK";
static const int PUERTO_PLANO = 64001;
static const char IP_A[] = "10.78.0.1", IP_B[] = "10.78.0.2";

// Takes the second field of statm, the resident pages, and turns it into KiB: with 4096-byte
// pages, 2500 pages give 2500 * 4 = 10000. The result is 0 when the file cannot be opened or
// parsed.
static long Rss_Kb()
{
    long paginas = 0, residentes = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f != NULL) {
        if (fscanf(f, "%ld %ld", &paginas, &residentes) != 2)
            residentes = 0;
        fclose(f);
    }
    return residentes * (sysconf(_SC_PAGESIZE) / 1024);
}

// Highest resident size seen by the samples, over the one at the start.
static long rss_inicio, rss_max;
static void Muestrear() { rss_max = std::max(rss_max, Rss_Kb()); }
// Runs only while the process iterates its GLib main context, as Servir and Tirar do. The plain
// ends have no such loop and call Muestrear from their copy loops instead.
static gboolean Muestrear_Tic(gpointer)
{
    Muestrear();
    return G_SOURCE_CONTINUE;
}

// The buffer is static, so the pointer stays good after the return, and each call derives into it
// again. The plain ends call it once before their first memory sample, so what that derivation
// leaves resident is not counted as growth.
static const unsigned char *Psk()
{
    static unsigned char clave[LONG_CLAVE_DERIVADA];
    char huella[LONG_HUELLA + 1];
    if (!Derivar_Llave(LLAVE_HANDSHAKE, strlen(LLAVE_HANDSHAKE), clave, huella)) {
        fprintf(stderr, "no se pudo derivar la clave\n");
        exit(1);
    }
    return clave;
}

// Both Parlox ends call this before their first memory sample, and the taker before its clock
// starts, so the wait for the key enters neither figure.
static void Usar_Llave()
{
    Copiar_Texto(Get_Config()->llave, sizeof Get_Config()->llave, LLAVE_HANDSHAKE);
    Get_Config()->timeout_out = 2000;
    Get_Config()->timeout_in = 2000;
    if (!Derivacion_Esperar(LLAVE_HANDSHAKE, 20000)) {
        fprintf(stderr, "no se pudo derivar la clave\n");
        exit(1);
    }
}

// ---- Parlox's ends ----

static int fd_fichero = -1;

// Answers for file number 0 alone. pread carries its own offset, so requests do not depend on a
// shared file position; a read past the end is still ESTADO_DADO, with 0 bytes.
static Estado_Archivo Leer(const char *, const guint8 *, guint32 archivo, guint64 desde, guint8 *area, gsize largo,
                           gsize *leidos)
{
    if (archivo != 0)
        return ESTADO_SIN_OFERTA;
    ssize_t n = pread(fd_fichero, area, largo, (off_t)desde);
    if (n < 0)
        return ESTADO_NO_TENIDO;
    *leidos = (gsize)n;
    return ESTADO_DADO;
}

// The wait has a timeout of 0, so an idle socket never holds up the main loop. At most one
// connection is accepted per tick, and the pending ones are advanced whether or not one came.
static gboolean Sondear(gpointer)
{
    int escucha = Socket_Escucha(), listo = 0;
    if (Socket_Esperar_Lectura(&escucha, &listo, 1, 0) > 0 && listo)
        Aceptar_Peer();
    Avanzar_Pendientes();
    return G_SOURCE_CONTINUE;
}

// Serves until one file connection has come and gone.
static int Servir()
{
    fd_fichero = open(FICHERO, O_RDONLY);
    Usar_Llave();
    if (fd_fichero < 0 || !Inicia_Socket()) {
        fprintf(stderr, "servir: sin fichero o sin escucha\n");
        return 1;
    }
    Set_Servidor_Archivos(Leer, NULL);
    g_timeout_add(5, Sondear, NULL);
    g_timeout_add(50, Muestrear_Tic, NULL);
    rss_inicio = rss_max = Rss_Kb();
    printf("listo\n");
    // stdout is a pipe here and therefore fully buffered; without the flush the driver would sit
    // in fgets waiting for "listo" while this end waits for a taker.
    fflush(stdout);
    int visto = 0;
    GMainContext *contexto = g_main_context_default();
    // The count is 0 both before the taker arrives and after it leaves; visto tells the two apart.
    // The blocking iteration still returns regularly because the 5 ms timer wakes it, so the count
    // is looked at again.
    for (;;) {
        g_main_context_iteration(contexto, TRUE);
        int ahora = Transferencia_Atendidas();
        if (ahora > 0)
            visto = 1;
        else if (visto)
            break;
    }
    Muestrear();
    printf("rss_servidor_kb %ld\n", rss_max - rss_inicio);
    return 0;
}

static guint64 recibidos;
static int acabada;
static Resultado_Tirada resultado;

// The bytes are only counted and then dropped, so no write to disk enters the time. Tirar compares
// the sum with the length it asked for.
static int Contar(void *, guint32, guint64, const guint8 *, gsize n)
{
    recibidos += n;
    return 0;
}

// Setting acabada is what ends the loop in Tirar. The reason for a failure goes to stderr because
// stdout belongs to the figures the driver parses.
static void Fin(void *, Resultado_Tirada r, const char *motivo)
{
    resultado = r;
    acabada = 1;
    if (r != TIRADA_HECHA)
        fprintf(stderr, "tirar: %s\n", motivo);
}

static int Tirar(const char *ip, guint64 largo)
{
    Usar_Llave();
    g_timeout_add(50, Muestrear_Tic, NULL);
    rss_inicio = rss_max = Rss_Kb();
    guint8 id[LONG_ID_OFERTA] = {1};
    // The clock starts before the connection is asked for, as in Plano_Tirar, so set-up counts in
    // both times.
    gint64 inicio = g_get_monotonic_time();
    if (Tirar_Rangos(ip, id, 0, 0, largo, Contar, Fin, NULL) == NULL)
        return 1;
    while (!acabada)
        g_main_context_iteration(NULL, TRUE);
    double segundos = (g_get_monotonic_time() - inicio) / 1e6;
    Muestrear();
    printf("segundos %.3f\nbytes %" G_GUINT64_FORMAT "\nrss_tomador_kb %ld\n", segundos, recibidos, rss_max - rss_inicio);
    // The exit status reaches Una through pclose: 0 needs both a finished result and exactly the
    // bytes asked for.
    return resultado == TIRADA_HECHA && recibidos == largo ? 0 : 1;
}

// ---- The plain GnuTLS stream ----

static gnutls_session_t Sesion(int sock, bool servidor, gnutls_psk_server_credentials_t *cs,
                               gnutls_psk_client_credentials_t *cc)
{
    // Only the credentials pointer of the chosen side is used, so the other may be NULL. GnuTLS
    // keeps a reference to the credentials rather than a copy, so the caller must hold them as
    // long as the session.
    gnutls_session_t s;
    gnutls_init(&s, servidor ? GNUTLS_SERVER : GNUTLS_CLIENT);
    gnutls_priority_set_direct(s, PRIORIDADES, NULL);
    gnutls_datum_t clave = {(unsigned char *)Psk(), LONG_CLAVE_DERIVADA};
    if (servidor) {
        // Static because the callback below has to become a plain C function pointer and so cannot
        // capture. It points at Psk's static buffer, which outlives this call.
        static gnutls_datum_t guardada;
        guardada = clave;
        gnutls_psk_allocate_server_credentials(cs);
        gnutls_psk_set_server_credentials_function(*cs, [](gnutls_session_t, const char *, gnutls_datum_t *k) {
            // GnuTLS frees this key itself after use, so it must be a copy from gnutls_malloc and
            // not the static buffer.
            k->data = (unsigned char *)gnutls_malloc(guardada.size);
            memcpy(k->data, guardada.data, guardada.size);
            k->size = guardada.size;
            return 0;
        });
        gnutls_credentials_set(s, GNUTLS_CRD_PSK, *cs);
    } else {
        gnutls_psk_allocate_client_credentials(cc);
        gnutls_psk_set_client_credentials(*cc, "parlox", &clave, GNUTLS_PSK_KEY_RAW);
        gnutls_credentials_set(s, GNUTLS_CRD_PSK, *cc);
    }
    gnutls_transport_set_int(s, sock);
    int r;
    // Negative results that are not fatal, such as an interrupted call or a warning alert, only
    // mean the handshake has to be called again.
    do
        r = gnutls_handshake(s);
    while (r < 0 && !gnutls_error_is_fatal(r));
    if (r < 0) {
        fprintf(stderr, "handshake: %s\n", gnutls_strerror(r));
        exit(1);
    }
    return s;
}

static int Plano_Servir()
{
    int fd = open(FICHERO, O_RDONLY);
    int escucha = socket(AF_INET, SOCK_STREAM, 0), si = 1;
    // The namespace lasts for all the rounds, and a connection from the previous one may still be
    // in TIME_WAIT on this port; without the option bind could then fail.
    setsockopt(escucha, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(PUERTO_PLANO);
    if (fd < 0 || bind(escucha, (sockaddr *)&sa, sizeof sa) != 0 || listen(escucha, 4) != 0) {
        fprintf(stderr, "plano-servir: sin fichero o sin escucha\n");
        return 1;
    }
    Psk();
    rss_inicio = rss_max = Rss_Kb();
    // Printed once listen has succeeded: a taker that connects before accept is reached waits in
    // the backlog instead of being refused.
    printf("listo\n");
    fflush(stdout);
    int sock = accept(escucha, NULL, NULL);
    gnutls_psk_server_credentials_t cs;
    gnutls_session_t s = Sesion(sock, true, &cs, NULL);
    // The taker asks for a length as 8 bytes; the answer is that many bytes of the file.
    guint64 largo = 0;
    // The length travels in host byte order, which works because both ends are the same binary on
    // one machine. Anything but exactly 8 bytes ends the service.
    if (gnutls_record_recv(s, &largo, sizeof largo) != sizeof largo)
        return 1;
    std::vector<char> area(256 << 10);
    // n is first the size wanted and then the size really read, so a short read simply goes on
    // from where it stopped. A length of 300 KiB is read as 262144 bytes and then 45056.
    for (guint64 desde = 0, n = 0; desde < largo; desde += n) {
        n = std::min<guint64>(area.size(), largo - desde);
        ssize_t leidos = pread(fd, area.data(), n, (off_t)desde);
        if (leidos <= 0)
            return 1;
        n = (guint64)leidos;
        for (guint64 hecho = 0; hecho < n;) {
            // A TLS record carries at most 16384 bytes of data, so a full area leaves in 16 sends
            // or more; hecho moves by what was really taken.
            ssize_t r = gnutls_record_send(s, area.data() + hecho, std::min<guint64>(16384, n - hecho));
            if (r < 0)
                return 1;
            hecho += (guint64)r;
        }
        // True when this piece crosses a multiple of 16 MiB, which keeps the reading of /proc
        // rare: from 16515072, a piece of 262144 reaches 16777216 and the shifted value goes from
        // 0 to 1.
        if ((desde >> 24) != ((desde + n) >> 24))
            Muestrear();
    }
    gnutls_bye(s, GNUTLS_SHUT_WR);
    Muestrear();
    printf("rss_servidor_kb %ld\n", rss_max - rss_inicio);
    return 0;
}

static int Plano_Tirar(const char *ip, guint64 largo)
{
    Psk();
    rss_inicio = rss_max = Rss_Kb();
    gint64 inicio = g_get_monotonic_time();
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(PUERTO_PLANO);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    if (connect(sock, (sockaddr *)&sa, sizeof sa) != 0)
        return 1;
    gnutls_psk_client_credentials_t cc;
    gnutls_session_t s = Sesion(sock, false, NULL, &cc);
    gnutls_record_send(s, &largo, sizeof largo);
    std::vector<char> area(64 << 10);
    guint64 tenidos = 0;
    while (tenidos < largo) {
        ssize_t r = gnutls_record_recv(s, area.data(), area.size());
        if (r <= 0)
            break;
        tenidos += (guint64)r;
        // The same 16 MiB test as in Plano_Servir, but the total has already moved, so r is taken
        // off to get the earlier position.
        if (((tenidos - r) >> 24) != (tenidos >> 24))
            Muestrear();
    }
    double segundos = (g_get_monotonic_time() - inicio) / 1e6;
    Muestrear();
    printf("segundos %.3f\nbytes %" G_GUINT64_FORMAT "\nrss_tomador_kb %ld\n", segundos, tenidos, rss_max - rss_inicio);
    return tenidos == largo ? 0 : 1;
}

// ---- The driver ----

static std::string Yo;

static bool Orden(const std::string &orden)
{
    if (system(orden.c_str()) != 0) {
        fprintf(stderr, "fallo: %s\n", orden.c_str());
        return false;
    }
    return true;
}

// The value of `clave` in what an end printed ("clave valor" lines); -1 when missing.
static double Valor(const std::string &texto, const std::string &clave)
{
    // Takes the first match and lets atof stop at the line's end: in "segundos 1.234", the name
    // found at 0 puts the number at 0 + 8 + 1 = 9.
    size_t i = texto.find(clave + " ");
    return i == std::string::npos ? -1 : atof(texto.c_str() + i + clave.size() + 1);
}

// The -1 values stand for "not measured". Una returns them untouched when an end fails, and
// Conducir stops on any time that is not above 0.
struct Medida {
    double segundos = -1;
    long rss_servidor = -1, rss_tomador = -1;
};

// One transfer: the serving end on host a, the taker on host b.
static Medida Una(bool parlox, guint64 mb)
{
    Medida m;
    std::string servir = "ip netns exec parlox-bench-a " + Yo + (parlox ? " servir" : " plano-servir");
    FILE *servidor = popen(servir.c_str(), "r");
    char linea[256];
    // fgets blocks until the server speaks, which is what orders the two ends; a server that dies
    // first closes the pipe and gives NULL.
    if (servidor == NULL || fgets(linea, sizeof linea, servidor) == NULL || strncmp(linea, "listo", 5) != 0) {
        fprintf(stderr, "el servidor no arranco\n");
        if (servidor)
            pclose(servidor);
        return m;
    }
    std::string tirar = "ip netns exec parlox-bench-b " + Yo + (parlox ? " tirar " : " plano-tirar ") + IP_A + " " +
                        std::to_string(mb);
    FILE *tomador = popen(tirar.c_str(), "r");
    std::string dicho_tomador, dicho_servidor;
    // The taker is read to its end before the server, whose last line comes only once the transfer
    // is over. Reading up to the end of the pipe before pclose also lets each child finish its
    // writing.
    while (tomador && fgets(linea, sizeof linea, tomador) != NULL)
        dicho_tomador += linea;
    int r = tomador ? pclose(tomador) : -1;
    while (fgets(linea, sizeof linea, servidor) != NULL)
        dicho_servidor += linea;
    pclose(servidor);
    if (r != 0) {
        fprintf(stderr, "la tirada fallo:\n%s", dicho_tomador.c_str());
        return m;
    }
    m.segundos = Valor(dicho_tomador, "segundos");
    m.rss_tomador = (long)Valor(dicho_tomador, "rss_tomador_kb");
    m.rss_servidor = (long)Valor(dicho_servidor, "rss_servidor_kb");
    return m;
}

static int Conducir(guint64 mb, int rondas)
{
    if (geteuid() != 0) {
        fprintf(stderr, "hace falta root para los espacios de red (bench/correr.sh como root)\n");
        return 1;
    }
    // Clears namespaces left by a run that stopped halfway, since adding an existing name fails.
    // Normally there are none, so the errors are hidden and the result is ignored.
    system("ip netns del parlox-bench-a 2>/dev/null; ip netns del parlox-bench-b 2>/dev/null");
    // The chain stops at the first failure, and its order matters: the link needs both namespaces,
    // and the addresses need the link. Both ends can be called veth0 because each lives in its own
    // namespace.
    if (!Orden("ip netns add parlox-bench-a") || !Orden("ip netns add parlox-bench-b") ||
        !Orden("ip -n parlox-bench-a link add veth0 type veth peer name veth0 netns parlox-bench-b") ||
        !Orden(std::string("ip -n parlox-bench-a addr add ") + IP_A + "/24 dev veth0") ||
        !Orden(std::string("ip -n parlox-bench-b addr add ") + IP_B + "/24 dev veth0") ||
        !Orden("ip -n parlox-bench-a link set veth0 up && ip -n parlox-bench-b link set veth0 up") ||
        !Orden("ip -n parlox-bench-a link set lo up && ip -n parlox-bench-b link set lo up"))
        return 1;
    // The file in memory (the private /tmp is a tmpfs), so the disk is not what is measured.
    std::string dd = "dd if=/dev/urandom of=" + std::string(FICHERO) + " bs=1M count=" + std::to_string(mb) +
                     " status=none";
    if (!Orden(dd))
        return 1;
    std::vector<double> parlox, plano;
    long rss_s = 0, rss_t = 0, rss_ps = 0, rss_pt = 0;
    for (int i = 0; i < rondas; i++) {
        // Both kinds run in every round, so a machine that slows down along the way weighs on the
        // two of them.
        Medida p = Una(false, mb), a = Una(true, mb);
        if (p.segundos <= 0 || a.segundos <= 0)
            return 1;
        plano.push_back(p.segundos);
        parlox.push_back(a.segundos);
        rss_s = std::max(rss_s, a.rss_servidor);
        rss_t = std::max(rss_t, a.rss_tomador);
        rss_ps = std::max(rss_ps, p.rss_servidor);
        rss_pt = std::max(rss_pt, p.rss_tomador);
        printf("ronda %d: GnuTLS %.3f s, Parlox %.3f s\n", i + 1, p.segundos, a.segundos);
    }
    std::sort(parlox.begin(), parlox.end());
    std::sort(plano.begin(), plano.end());
    // The middle of the sorted times: index 1 of 3, and with 4 rounds index 2, the higher of the
    // two in the middle. main passes at least one round, so the vectors are not empty here.
    double mp = parlox[parlox.size() / 2], mg = plano[plano.size() / 2];
    printf("%" G_GUINT64_FORMAT " MiB por veth, mediana de %d rondas\n", mb, rondas);
    printf("GnuTLS TLS 1.3 directo: %.0f MiB/s (%.3f s); RSS +%ld KiB servidor, +%ld KiB tomador\n", mb / mg, mg,
           rss_ps, rss_pt);
    printf("Parlox archivos:        %.0f MiB/s (%.3f s); RSS +%ld KiB servidor, +%ld KiB tomador\n", mb / mp, mp, rss_s,
           rss_t);
    // Both moved the same bytes, so the ratio of the rates is the times inverted: 2.0 s for GnuTLS
    // and 2.5 s for Parlox give 0.80.
    printf("razon Parlox/GnuTLS: %.2f\n", mg / mp);
    unlink(FICHERO);
    system("ip netns del parlox-bench-a; ip netns del parlox-bench-b");
    return 0;
}

int main(int argc, char **argv)
{
    // The children are started through a shell command, so the absolute path is kept; argv[0]
    // serves if it cannot be resolved, and free accepts the NULL.
    char *exe = realpath("/proc/self/exe", NULL);
    Yo = exe ? exe : argv[0];
    free(exe);
    std::string modo = argc > 1 ? argv[1] : "";
    guint64 mb = argc > 3 ? strtoull(argv[3], NULL, 10) : 0;
    if (modo == "servir")
        return Servir();
    // The command line carries MiB and the ends work in bytes: 1000 << 20 is 1048576000.
    if (modo == "tirar" && argc > 3)
        return Tirar(argv[2], mb << 20);
    if (modo == "plano-servir")
        return Plano_Servir();
    if (modo == "plano-tirar" && argc > 3)
        return Plano_Tirar(argv[2], mb << 20);
    guint64 total = argc > 1 ? strtoull(argv[1], NULL, 10) : 1000;
    int rondas = argc > 2 ? atoi(argv[2]) : 3;
    // Text that is not a number reads as 0, and 0 falls back to the default size or number of
    // rounds.
    return Conducir(total ? total : 1000, rondas > 0 ? rondas : 3);
}

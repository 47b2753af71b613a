// Any bytes a peer sends, from the connect on, to the accepting end: the real main window and
// listening socket, the tick's receive poll, key exchange, nick swap, receive and the conversation.
// Input: one byte with how the peer ends (bit 0: reset instead of an orderly close; bit 1: stay
// connected until everything is read; bit 2: speak TLS with the right group key, the bytes going
// as one record inside it), then the bytes it sends. A plain peer that stays connected takes one
// more byte first: how many bytes after the key it sends before it is accepted (its nick); the
// rest goes after. Bytes sent in plain that begin with 0x16 reach the program's TLS handshake.
// Runs in a network namespace of its own when it can, so port 64000 is never shared.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "avisos.hpp"
#include "lista_peers.hpp"
#include "ventana_principal.hpp"
#include "configuracion.hpp"
#include "derivacion.hpp"
#include "descubrimiento.hpp"
#include "enlace.hpp"
#include "net.hpp"
#include "support.hpp"
#include "transporte.hpp"
#include "util.hpp"
#include "comun.hpp"
#include "sondeo.hpp"

// The sanitizers' runtime: names a code address, starting the symbolizer process on first use.
extern "C" void __sanitizer_symbolize_pc(void *pc, const char *formato, char *area, size_t tam) __attribute__((weak));

static GtkTextBuffer *buffer;
static int escucha = -1;  // the program's listening socket, found among this process's descriptors
static int primer_libre;  // lowest free descriptor between inputs: a leak raises it

static void Fallo(const char *que)
{
    fprintf(stderr, "fuzz_entrante: %s\n", que);
    abort();
}

static void Comprobar(bool condicion, const char *que)
{
    if (!condicion)
        Fallo(que);
}

static int Descriptor_Libre()
{
    int fd = dup(0);
    close(fd);
    return fd;
}

static void Subir_Loopback()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    g_strlcpy(ifr.ifr_name, "lo", sizeof ifr.ifr_name);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
}

static int Buscar_Escucha()
{
    for (int fd = 0; fd < 4096; fd++) {
        int si = 0;
        socklen_t largo = sizeof si;
        sockaddr_in sa;
        socklen_t largo_sa = sizeof sa;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &si, &largo) == 0 && si &&
            getsockname(fd, (sockaddr *)&sa, &largo_sa) == 0 && ntohs(sa.sin_port) == PUERTO_ESCUCHA)
            return fd;
    }
    return -1;
}

// Loopback may leave the last step of a connect to a kernel thread: the connection is taken only
// once it is queued.
static bool Cola_Con_Conexion(int ms)
{
    return Esperar_Evento(escucha, POLLIN, ms);
}

// What the program printed during this input (its standard output goes to a scratch file).
static std::string Tomar_Salida()
{
    fflush(stdout);
    std::string texto;
    char trozo[4096];
    ssize_t n;
    for (off_t pos = 0; (n = pread(1, trozo, sizeof trozo, pos)) != 0; pos += n) {
        if (n < 0 && errno == EINTR) {
            n = 0;
            continue;
        }
        if (n < 0)
            Fallo("no se pudo leer el fichero de salida");
        texto.append(trozo, (size_t)n);
    }
    if (ftruncate(1, 0) != 0 || lseek(1, 0, SEEK_SET) != 0)
        Fallo("no se pudo vaciar el fichero de salida");
    return texto;
}

static int Conectar()
{
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(PUERTO_ESCUCHA);
    // libFuzzer's timer signal may interrupt the connect; the kernel carries on with it, so the
    // driver waits for it to finish instead of calling it again.
    if (connect(c, (sockaddr *)&sa, sizeof sa) != 0) {
        if (errno != EINTR && errno != EINPROGRESS)
            Fallo("no se pudo conectar con el puerto de escucha");
        int error = 0;
        socklen_t largo = sizeof error;
        if (!Esperar_Evento(c, POLLOUT, 5000) || getsockopt(c, SOL_SOCKET, SO_ERROR, &error, &largo) != 0 || error != 0)
            Fallo("no se pudo conectar con el puerto de escucha");
    }
    return c;
}

// The peer's end under TLS with the program's key: the handshake stepped here, the program taking
// its own steps in its receive poll in between. Owns `c` from now on.
static Transporte *Cifrar(int c)
{
    unsigned char clave[LONG_CLAVE_DERIVADA];
    if (!Derivacion_Esperar(Get_Config()->llave, 10000) || !Derivacion_Clave(Get_Config()->llave, clave))
        Fallo("no se pudo derivar la clave del grupo");
    // The far end speaks the text protocol inside TLS, as a copy of an older build does: it offers
    // no framed protocol, so the link is read as text (the frames have fuzz_tramas). Only for this
    // transport: the program's own, made on the same thread, offer it as ever.
    Transporte_Ofrecer_Enmarcado(0);
    Transporte *t = Transporte_Cifrado(c, TRANSPORTE_CONECTA, clave);
    Transporte_Ofrecer_Enmarcado(1);
    if (t == NULL)
        Fallo("no se pudo preparar TLS");
    gint64 limite = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    for (;;) {
        Paso_Negociacion paso = Transporte_Negociar(t, limite);
        // Done once its Finished is out: what it sends next travels with it, so the program finds
        // the key there as its handshake ends.
        if (paso == NEGOCIACION_HECHA)
            return t;
        if (paso != NEGOCIACION_QUIERE_LEER && paso != NEGOCIACION_QUIERE_ESCRIBIR)
            Fallo("la negociacion TLS con la misma llave fallo");
        Recivir_Todos();
    }
}

static void Enviar(int c, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t r = send(c, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;  // the program closed first: what it got is what counts
        p += r;
        n -= (size_t)r;
    }
}

// Orderly close (FIN) or reset; the reset also keeps ports out of TIME_WAIT.
static void Terminar(int c, bool reset)
{
    if (reset) {
        linger l = {1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(c);
    } else {
        shutdown(c, SHUT_WR);
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("HOME", "/nonexistent", 1);  // the defaults, whatever the developer's own file says
    // A history of its own, empty at each start: the lines of an earlier run, shown above the new
    // ones, are not what this input brought. In the private /tmp of correr.sh's namespaces.
    static char datos[] = "/tmp/parlox-fuzz-XXXXXX";
    if (mkdtemp(datos) == NULL)
        Fallo("no se pudo crear el directorio de datos");
    setenv("XDG_DATA_HOME", datos, 1);
    // No session bus: a text naming the nick asks for a desktop notification, which must not reach
    // the developer's desktop.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/parlox-fuzz", 1);
    // Nor the machine's system bus: discovery would announce this copy through its Avahi daemon.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/parlox-fuzz", 1);
    if (!gtk_init_check(NULL, NULL))
        Fallo("hace falta una pantalla (DISPLAY)");
    // After the display connection is up: a display reached by an abstract socket lives in the
    // namespace it was opened in.
    if (unshare(CLONE_NEWNET) == 0) {
        Subir_Loopback();
        // Each input closes a connection: thousands a minute would fill the port range with
        // TIME_WAIT entries and make every connect search it. This namespace keeps none.
        FILE *f = fopen("/proc/sys/net/ipv4/tcp_max_tw_buckets", "w");
        if (f) {
            fputs("0", f);
            fclose(f);
        }
    }
    FILE *salida = tmpfile();  // the program's log lines, read after each input
    if (salida == NULL)
        Fallo("no se pudo crear el fichero de salida");
    dup2(fileno(salida), 1);

    // The real start-up: configuration, tags, listening socket, peer list.
    GtkWidget *ventana = create_Ventana_Principal();
    gtk_widget_show(ventana);
    if (!is_Escuchando())
        Fallo("no se pudo escuchar en el puerto 64000");
    escucha = Buscar_Escucha();
    // Discovery's thread keeps looking for a daemon, opening and closing a descriptor each time,
    // which the count after every input would take for a leak; this target is about the accepting end.
    Get_Config()->descubrir = 0;
    Actualizar_Descubrimiento();
    Get_Config()->timeout_in = 0;  // the key must already be there: one input, a few milliseconds
    buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(lookup_widget(ventana, "Texto_conversacion")));
    g_log_set_always_fatal((GLogLevelFlags)(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
    // The first notification opens the bus client's descriptors, kept for the whole process: they
    // are taken here, before the count that every input is checked against.
    Avisar_Mencion("fuzz", "fuzz");
    // libFuzzer names each newly covered function through a symbolizer process it starts the first
    // time, and keeps two pipes to it: started here, they are in the count too.
    if (__sanitizer_symbolize_pc != NULL) {
        char nombre[256];
        __sanitizer_symbolize_pc(__builtin_return_address(0), "%p %F %L", nombre, sizeof nombre);
    }
    for (int i = 0; i < 200; i++) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        g_usleep(1000);
    }
    primer_libre = Descriptor_Libre();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *datos, size_t largo)
{
    if (largo == 0)
        return 0;
    bool reset = datos[0] & 1;
    bool cifrado = datos[0] & 4;
    // Kept open only when there is something after the key for the nick receive to take, so it
    // never waits its full second.
    bool abierto = !cifrado && (datos[0] & 2) && largo > 2 + (size_t)LONG_LLAVE;
    const uint8_t *bytes = datos + (abierto ? 2 : 1);
    size_t n = largo - (abierto ? 2 : 1);
    size_t antes = abierto ? std::min(n, (size_t)LONG_LLAVE + 1 + datos[1]) : n;
    std::string enviado((const char *)bytes, n);
    Tomar_Salida();

    int c = Conectar();
    // Under TLS the peer stays until the program has recorded it (or could have), then ends with
    // close_notify or a reset.
    Transporte *tls = NULL;
    if (cifrado) {
        tls = Cifrar(c);
        c = -1;
        if (n > 0 && Transporte_Enviar(tls, bytes, n, 1000) != (int)n)
            Fallo("no se pudo enviar dentro de TLS");
    } else {
        Enviar(c, bytes, antes);
        if (!abierto)
            Terminar(c, reset);
        Cola_Con_Conexion(reset && !abierto ? 20 : 1000);  // a reset may take it off the queue
    }

    std::string nick, mensajes, esperado;
    bool aceptado = false;
    // Key, nick and 1023 bytes a tick, then the close: a bounded number of ticks.
    int max_ticks = 8 + (int)(n / 1023) + (cifrado ? 400 : 0);
    Tabla_Peers *lista = Get_Lista();
    for (int tick = 0; tick < max_ticks; tick++) {
        if (tls != NULL && (aceptado || Num_Pendientes() == 0)) {
            if (reset)
                Transporte_Descartar_Pendiente(tls);
            Transporte_Cerrar(tls);
            tls = NULL;
        }
        if (!cifrado && tick == 1 && antes < n)
            Enviar(c, bytes + antes, n - antes);
        if (abierto && tick > 1 && lista->num_peers == 1) {
            int pendiente = 0;
            ioctl(lista->peers[0].socket, FIONREAD, &pendiente);
            if (pendiente == 0) {
                Terminar(c, reset);
                abierto = false;
            }
        }
        // The same steps as Timeout_event, with a look at the record in between.
        Recivir_Todos();
        Comprobar(lista->num_peers <= 1, "mas de un peer por una sola conexion");
        if (lista->num_peers == 1) {
            Peer *peer = &lista->peers[0];
            if (!aceptado) {
                aceptado = true;
                nick = peer->nombre;
                esperado += "Conectado con " + Nombre(nick.c_str()) + ".\n";
                Comprobar(Peer_Cifrado(peer) == cifrado, "un enlace contado como lo que no es");
                if (!cifrado)
                    esperado += "La conexion con " + Nombre(nick.c_str()) + " no va cifrada\n";
            }
            Comprobar(strlen(peer->nombre) <= (size_t)MAX_LONG_NOMBRE, "nick de mas de 99 bytes");
            Comprobar(strnlen(peer->mensaje, sizeof peer->mensaje) < sizeof peer->mensaje, "mensaje sin terminar");
            if (peer->mensaje[0]) {
                mensajes += peer->mensaje;
                esperado += "<" + Nombre(nick.c_str()) + ">: " + Visible(peer->mensaje) + "\n";
            }
        }
        Refrescar_ListaPeers();
        Refrescar_Conversacion();
        if (lista->num_peers == 0 && (cifrado ? tls == NULL && Num_Pendientes() == 0 : !Cola_Con_Conexion(0)))
            break;  // refused, or dropped after its close
    }
    if (abierto)
        Terminar(c, reset);
    if (tls != NULL)
        Fallo("el peer cifrado sigue abierto tras todos los ticks");
    Comprobar(lista->num_peers == 0, "el peer sigue en la tabla tras cerrar su conexion");
    if (aceptado)
        esperado += "Perdida conexion con " + Nombre(nick.c_str()) + ".\n";

    bool llave = n >= (size_t)LONG_LLAVE && memcmp(bytes, Get_Config()->llave, LONG_LLAVE) == 0;
    std::string salida = Tomar_Salida();
    Comprobar(!aceptado || llave, "aceptado sin la llave");
    // The right key is refused only when not all of it had arrived at the read (a reset, or a
    // delivery the kernel left for later): never as a wrong key.
    if (llave && !aceptado)
        Comprobar(salida.find("Llave incorrecta, cont") == std::string::npos, "la llave buena tomada por mala");
    if (Texto_Del_Buffer(buffer) != esperado) {
        fprintf(stderr, "fuzz_entrante: se esperaba\n%s\ny se ve\n%s\nsalida:\n%s\n", esperado.c_str(),
                Texto_Del_Buffer(buffer).c_str(), salida.c_str());
        Fallo("la conversacion no muestra lo que llego");
    }
    // After the key, the nick receive takes at most 255 bytes, and every later byte arrives as a
    // message, in order. Only an orderly close guarantees delivery, and a zero byte ends its text.
    std::string resto = n > (size_t)LONG_LLAVE ? enviado.substr(LONG_LLAVE) : "";
    if (aceptado && !reset && resto.find('\0') == std::string::npos) {
        Comprobar(resto.size() >= mensajes.size() && resto.size() - mensajes.size() <= 255, "bytes perdidos");
        Comprobar(resto.compare(resto.size() - mensajes.size(), std::string::npos, mensajes) == 0,
                  "mensajes que no son lo que se envio");
        // What came before the messages is the nick: recorded whole up to 99 bytes, less at most
        // the three bytes of a character that would not fit.
        std::string crudo = resto.substr(0, resto.size() - mensajes.size());
        if (!crudo.empty())
            Comprobar(crudo.compare(0, nick.size(), nick) == 0 &&
                          nick.size() + 3 >= std::min(crudo.size(), (size_t)MAX_LONG_NOMBRE),
                      "nick perdido o cambiado");
    }

    if (!reset && !cifrado)
        Terminar(c, true);
    gtk_text_buffer_set_text(buffer, "", 0);
    // A set-up still under way holds its socket until it ends or its time-out passes: that is not
    // a leak, so the count waits for every set-up to end first.
    for (int i = 0; i < 3000 && Num_Pendientes() > 0; i++) {
        Recivir_Todos();
        g_usleep(1000);
    }
    Comprobar(Num_Pendientes() == 0, "una conexion que no termina de establecerse");
    int libre = Descriptor_Libre();
    if (libre != primer_libre) {
        // Which descriptor it is says what kept or closed it.
        char enlace[64], destino[256];
        int fd = std::min(libre, primer_libre);
        g_snprintf(enlace, sizeof enlace, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(enlace, destino, sizeof destino - 1);
        destino[n > 0 ? n : 0] = '\0';
        fprintf(stderr, "fuzz_entrante: el primer descriptor libre era %d y es %d; %d es \"%s\"\n", primer_libre,
                libre, fd, destino);
        Fallo("descriptores que no se cierran");
    }
    return 0;
}

/*
 * Plays a peer against a real copy: Conectar_Guionizado makes the connection and, if asked, the
 * TLS handshake, then Saludar exchanges key and nicks over it. Enlazar does this from a test host,
 * Enlazar_Aqui from a thread against the test's own window. Both first close and clear the
 * Enlace_Guionizado they are given, so one object can be used for several links. Afterwards the
 * test talks through Enviar and Leer, which cope with a link that has no transport.
 */
#include "enlace_guionizado.hpp"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "capa_sockets.hpp"
#include "configuracion.hpp"
#include "derivacion.hpp"
#include "net.hpp"

void Enlace_Guionizado::Cerrar()
{
    // Clearing `t` makes a second call harmless, which matters because the destructor calls this
    // again.
    if (t != nullptr)
        Transporte_Cerrar(t);
    t = nullptr;
}

bool Enlace_Guionizado::Enviar(const void *bytes, std::size_t largo, int espera_ms)
{
    // Cuts the data into pieces of at most MAX_TEXTO_CIFRADO bytes: twice that plus one byte goes
    // out in three sends. With `largo` 0 nothing is sent and the result only tells whether there
    // is a transport.
    for (std::size_t hecho = 0; t != nullptr && hecho < largo;) {
        std::size_t trozo = std::min(largo - hecho, (std::size_t)MAX_TEXTO_CIFRADO);
        if (Transporte_Enviar(t, (const char *)bytes + hecho, trozo, espera_ms) < 0)
            return false;
        hecho += trozo;
    }
    return t != nullptr;
}

std::string Enlace_Guionizado::Leer(int ms, std::size_t max, bool *cerrada)
{
    std::string todo;
    if (cerrada != nullptr)
        *cerrada = false;
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // At least one receive: with `ms` 0, of what is there now.
    for (bool primera = true; t != nullptr && todo.size() < max && (primera || std::chrono::steady_clock::now() < fin);
         primera = false) {
        char area[MAX_RECEPCION];
        // Waits in slices of 20 ms, so the deadline is looked at often and overrun by about one
        // slice at most. Asking for no more than `max` still allows leaves any further bytes for
        // the next Leer.
        int n = Transporte_Recibir(t, area, std::min(sizeof area, max - todo.size()), ms == 0 ? 0 : 20);
        if (n > 0) {
            // A timeout falls through both branches and the loop goes on; any other error counts
            // as closed, like an orderly end.
            todo.append(area, (std::size_t)n);
        } else if (n == 0 || (Transporte_Ultimo_Error() != EAGAIN && Transporte_Ultimo_Error() != SOCKET_TIEMPO_AGOTADO)) {
            if (cerrada != nullptr)
                *cerrada = true;
            break;
        }
    }
    return todo;
}

// The connection to `ip`:64000 from port `puerto` (0: any) of the calling thread's network, and in
// TLS its handshake, into `e->t`; nothing there when either failed.
static void Conectar_Guionizado(const std::string &ip, int puerto, bool cifrado, bool enmarcado, Enlace_Guionizado *e)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_in propia = {}, sa = {};
    propia.sin_family = sa.sin_family = AF_INET;
    propia.sin_port = htons(puerto);
    sa.sin_port = htons(PUERTO_ESCUCHA);
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    // Lets a fixed `puerto` be bound again while an earlier connection from it is still in
    // TIME_WAIT.
    int si = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
    if (bind(fd, (sockaddr *)&propia, sizeof propia) != 0 || connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return;
    }
    if (!cifrado) {
        e->t = Transporte_Plano(fd);
        return;
    }
    // Derived once for every set-up: the slow derivation would otherwise set the pace.
    static unsigned char psk[LONG_CLAVE_DERIVADA];
    static char huella[LONG_HUELLA + 1];
    static int derivada = Derivar_Llave(LLAVE_HANDSHAKE, LONG_LLAVE, psk, huella);
    if (!derivada) {
        close(fd);
        return;
    }
    Transporte_Ofrecer_Enmarcado(enmarcado);  // this thread's transports only
    Transporte *t = Transporte_Cifrado(fd, TRANSPORTE_CONECTA, psk);
    // Put back before the result is looked at, so that a failed set-up does not leave this
    // thread's later transports without the framed protocol.
    Transporte_Ofrecer_Enmarcado(1);
    if (t == NULL)
        return;
    std::int64_t limite = g_get_monotonic_time() + 8 * G_USEC_PER_SEC;
    Paso_Negociacion paso;
    while ((paso = Transporte_Negociar(t, limite)) == NEGOCIACION_QUIERE_LEER || paso == NEGOCIACION_QUIERE_ESCRIBIR)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (paso != NEGOCIACION_HECHA) {
        Transporte_Cerrar(t);
        return;
    }
    e->t = t;
}

// The key, its echo and the two nicks on the connection made.
static bool Saludar(const std::string &nick, Enlace_Guionizado *e)
{
    if (e->t == nullptr)
        return false;
    char area[MAX_RECEPCION];
    // The order is fixed: key out, echo in, nick out, nick in. Each answer is taken from a single
    // receive, and one that does not come leaves its string empty, which makes the result false.
    Transporte_Enviar(e->t, LLAVE_HANDSHAKE, LONG_LLAVE, 1000);
    int n = Transporte_Recibir(e->t, area, sizeof area, 4000);
    e->eco.assign(area, n > 0 ? (std::size_t)n : 0);
    Transporte_Enviar(e->t, nick.data(), nick.size(), 1000);
    n = Transporte_Recibir(e->t, area, sizeof area, 4000);
    e->nick.assign(area, n > 0 ? (std::size_t)n : 0);
    return e->eco == LLAVE_HANDSHAKE && !e->nick.empty();
}

bool Enlazar(Red_Avahi &red, const std::string &desde, const std::string &ip, const std::string &nick,
             Enlace_Guionizado *e, bool cifrado, int puerto, bool enmarcado)
{
    e->Cerrar();
    e->eco.clear();
    e->nick.clear();
    // Only the connecting needs the host's network: a socket stays in the network namespace where
    // it was created, so Saludar can run outside.
    red.Desde(desde, [&] { Conectar_Guionizado(ip, puerto, cifrado, enmarcado, e); });
    return Saludar(nick, e);
}

bool Enlazar_Aqui(const std::string &nick, Enlace_Guionizado *e)
{
    e->Cerrar();
    e->eco.clear();
    e->nick.clear();
    std::atomic<bool> hecho{false};
    bool enlazado = false;
    // The thread works on this function's locals and on `e`, so it must be joined before
    // returning. The join also makes the plain `enlazado` readable here.
    std::thread otro([&] {
        Conectar_Guionizado("127.0.0.1", 0, true, true, e);
        enlazado = Saludar(nick, e);
        hecho = true;
    });
    // The window takes the call from its main loop; the set-up's own waits bound this one.
    Esperar([&] { return hecho.load(); }, 30000);
    otro.join();
    return enlazado;
}

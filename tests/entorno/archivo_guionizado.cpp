/*
 * Plays the taking side of one file transfer: connect, send one request, read one answer, close.
 * Pedir_Archivo does all of it inside red.Desde, so that Conectar opens its socket from the chosen
 * host's network. The transport lives only for that call. Received data goes through
 * Lector_Alimentar, which gets Tomar_Bytes to collect the file's bytes, while the status comes
 * back apart from them.
 */
#include "archivo_guionizado.hpp"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "capa_sockets.hpp"
#include "clave.hpp"
#include "derivacion.hpp"
#include "net.hpp"
#include "transporte.hpp"

static Transporte *Conectar(const std::string &ip)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(PUERTO_ESCUCHA);
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return nullptr;
    }
    // Statics, so the key is derived once per process, at the first call that connects. A failed
    // derivation is kept too: later calls then close their socket and return nullptr.
    static unsigned char psk[LONG_CLAVE_DERIVADA];
    static char huella[LONG_HUELLA + 1];
    static int derivada = Derivar_Llave(LLAVE_HANDSHAKE, LONG_LLAVE, psk, huella);
    if (!derivada) {
        close(fd);
        return nullptr;
    }
    Transporte *t = Transporte_Cifrado_Archivos(fd, psk);
    if (t == nullptr)
        return nullptr;
    // The clock counts microseconds, so this is 8 s from now. Transporte_Negociar returns whenever
    // it still wants to read or write, hence the short sleep between steps.
    std::int64_t limite = g_get_monotonic_time() + 8 * G_USEC_PER_SEC;
    Paso_Negociacion paso;
    while ((paso = Transporte_Negociar(t, limite)) == NEGOCIACION_QUIERE_LEER || paso == NEGOCIACION_QUIERE_ESCRIBIR)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (paso != NEGOCIACION_HECHA || !Transporte_Para_Archivos(t)) {
        Transporte_Cerrar(t);
        return nullptr;
    }
    return t;
}

// `ctx` is the caller's std::string, passed along through Lector_Alimentar.
static int Tomar_Bytes(void *ctx, const guint8 *p, std::size_t k)
{
    ((std::string *)ctx)->append((const char *)p, k);
    return 0;
}

int Pedir_Archivo(Red_Avahi &red, const std::string &desde, const std::string &ip, const std::uint8_t id[16],
                  std::uint32_t archivo, std::uint64_t inicio, std::uint64_t largo, std::string *bytes)
{
    // Stays -1 unless the reader reaches RESPUESTA_FIN; `bytes` may then still hold the part that
    // came before the break.
    int estado = -1;
    bytes->clear();
    red.Desde(desde, [&] {
        Transporte *t = Conectar(ip);
        if (t == nullptr)
            return;
        Pedido_Archivo pedido = {};
        pedido.tipo = PEDIDO_RANGO;
        memcpy(pedido.id, id, LONG_ID_OFERTA);
        pedido.archivo = archivo;
        pedido.desde = inicio;
        pedido.largo = largo;
        guint8 area[LONG_PEDIDO];
        Escribir_Pedido(&pedido, area);
        if (Transporte_Enviar(t, area, sizeof area, 2000) != (int)sizeof area) {
            Transporte_Cerrar(t);
            return;
        }
        Lector_Respuesta lector;
        Lector_Empezar(&lector, largo);
        auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        guint8 recibido[MAX_RECEPCION];
        while (std::chrono::steady_clock::now() < fin) {
            int n = Transporte_Recibir(t, recibido, sizeof recibido, 500);
            // A receive that merely timed out is tried again until `fin`; a close or another error
            // ends the reading.
            if (n == 0 || (n < 0 && Transporte_Ultimo_Error() != EAGAIN &&
                           Transporte_Ultimo_Error() != SOCKET_TIEMPO_AGOTADO))
                break;
            if (n < 0)
                continue;
            std::size_t tomados = 0;
            guint8 e = 0;
            Paso_Respuesta paso = Lector_Alimentar(&lector, recibido, (std::size_t)n, &tomados, &e, Tomar_Bytes, bytes);
            if (paso == RESPUESTA_FIN)
                estado = e;
            if (paso != RESPUESTA_SIGUE)
                break;
        }
        Transporte_Cerrar(t);
    });
    return estado;
}

/*
 * Serves file ranges and block maps over encrypted connections from two in-memory tables that the
 * test fills. Empezar opens the listening socket and starts a thread that accepts, and each
 * accepted connection gets a thread running Atender, which negotiates, cuts the incoming stream
 * into requests and answers them in order. The tables are shared between the test and those
 * threads under `cerrojo`, while the stop flag and the counter are atomic. Parar joins every
 * thread before closing the socket.
 */
#include "poseedor_guionizado.hpp"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "clave.hpp"
#include "derivacion.hpp"
#include "net.hpp"
#include "transferencia_protocolo.hpp"
#include "transporte.hpp"

void Poseedor_Guionizado::Poner(const std::string &id, std::uint32_t archivo, const std::string &bytes)
{
    std::lock_guard<std::mutex> l(cerrojo);
    archivos[{id, archivo}] = bytes;
}

void Poseedor_Guionizado::Poner_Mapa(const std::string &id, const std::string &mapa)
{
    std::lock_guard<std::mutex> l(cerrojo);
    mapas[id] = mapa;
}

bool Poseedor_Guionizado::Empezar(Red_Avahi &red, const std::string &host)
{
    // `escucha` is set only once bind and listen have both succeeded, so -1 after the call means
    // failure.
    red.Desde(host, [&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(PUERTO_ESCUCHA);
        int si = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
        if (fd >= 0 && bind(fd, (sockaddr *)&sa, sizeof sa) == 0 && listen(fd, 16) == 0)
            escucha = fd;
        else if (fd >= 0)
            close(fd);
    });
    if (escucha < 0)
        return false;
    hilo = std::thread([this] {
        while (!parar) {
            pollfd p = {escucha, POLLIN, 0};
            // Waking every 100 ms lets the thread notice `parar` even when nobody connects.
            if (poll(&p, 1, 100) <= 0)
                continue;
            int fd = accept4(escucha, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                atendidas.emplace_back([this, fd] { Atender(fd); });
        }
    });
    return true;
}

void Poseedor_Guionizado::Parar()
{
    // The order matters: the accepting thread goes first, as it alone appends to `atendidas` and
    // polls `escucha`; only then can the list be walked and the socket closed.
    parar = true;
    if (hilo.joinable())
        hilo.join();
    for (std::thread &t : atendidas)
        if (t.joinable())
            t.join();
    atendidas.clear();
    if (escucha >= 0)
        close(escucha);
    escucha = -1;
}

static bool Enviar_Trozo(Transporte *t, guint8 estado, const std::string &bytes)
{
    guint8 cabecera[LONG_CABECERA_TROZO];
    Escribir_Cabecera_Trozo(cabecera, estado, (guint32)bytes.size());
    // Header and payload are joined so that they leave in a single send.
    std::string todo = std::string((const char *)cabecera, sizeof cabecera) + bytes;
    return Transporte_Enviar(t, todo.data(), todo.size(), 5000) == (int)todo.size();
}

void Poseedor_Guionizado::Atender(int fd)
{
    static unsigned char psk[LONG_CLAVE_DERIVADA];
    static char huella[LONG_HUELLA + 1];
    // The key is derived once per process. Initialization of a local static is thread-safe, so
    // connections arriving together wait for it and then share the result.
    static int derivada = Derivar_Llave(LLAVE_HANDSHAKE, LONG_LLAVE, psk, huella);
    Transporte *t = derivada ? Transporte_Cifrado(fd, TRANSPORTE_ACEPTA, psk) : nullptr;
    if (t == nullptr) {
        close(fd);
        return;
    }
    std::int64_t limite = g_get_monotonic_time() + 8 * G_USEC_PER_SEC;
    Paso_Negociacion paso;
    // The 5 ms sleep keeps the retries from spinning. Any outcome but NEGOCIACION_HECHA skips the
    // loop below and goes straight to closing.
    while ((paso = Transporte_Negociar(t, limite)) == NEGOCIACION_QUIERE_LEER || paso == NEGOCIACION_QUIERE_ESCRIBIR)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string llegado;
    while (paso == NEGOCIACION_HECHA && !parar) {
        guint8 area[MAX_RECEPCION];
        int n = Transporte_Recibir(t, area, sizeof area, 100);
        if (n == 0)
            break;
        if (n > 0)
            llegado.append((const char *)area, (std::size_t)n);
        bool roto = false;
        // The stream keeps no request boundaries: one and a half requests give one answer now, and
        // the half stays in `llegado` until the rest comes.
        while (llegado.size() >= LONG_PEDIDO && !roto) {
            Pedido_Archivo pedido;
            if (!Leer_Pedido((const guint8 *)llegado.data(), &pedido)) {
                roto = true;
                break;
            }
            llegado.erase(0, LONG_PEDIDO);
            // The id is taken by length, so the key given to Poner must be exactly LONG_ID_OFERTA
            // bytes to match.
            std::string id((const char *)pedido.id, LONG_ID_OFERTA), bytes;
            bool hay;
            {
                // The answer is copied under the lock and sent after it is released, so a slow
                // reader does not hold up Poner or other connections.
                std::lock_guard<std::mutex> l(cerrojo);
                if (pedido.tipo == PEDIDO_MAPA) {
                    hay = mapas.count(id) > 0;
                    if (hay)
                        bytes = mapas[id];
                } else {
                    hay = archivos.count({id, pedido.archivo}) > 0;
                    if (hay) {
                        const std::string &todo = archivos[{id, pedido.archivo}];
                        // Ranges are cut at the end of the file: with 10 bytes stored, 5 from
                        // offset 8 give 2, and offset 10 gives none.
                        bytes = pedido.desde < todo.size() ? todo.substr(pedido.desde, pedido.largo) : "";
                    }
                }
            }
            if (!hay) {
                roto = !Enviar_Trozo(t, ESTADO_SIN_OFERTA, "");
                continue;
            }
            // Maps are not counted, nor are requests for a file that was never put in; the count
            // rises before the bytes go out.
            if (pedido.tipo == PEDIDO_RANGO)
                pedidos++;
            // A piece and its header in one TLS record.
            constexpr std::size_t TROZO = 16000;
            // 40000 bytes go as 16000, 16000 and 8000, followed by the empty piece below that ends
            // the answer. Empty content sends that last piece alone.
            for (std::size_t i = 0; i < bytes.size() && !roto; i += TROZO)
                roto = !Enviar_Trozo(t, ESTADO_DADO, bytes.substr(i, TROZO));
            roto = roto || !Enviar_Trozo(t, ESTADO_DADO, "");
        }
        if (roto)
            break;
    }
    Transporte_Cerrar(t);
}

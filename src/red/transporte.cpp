#include "transporte.hpp"

#include <glib.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstring>
#include <vector>

#include "capa_sockets.hpp"
#include "util.hpp"

// TLS 1.3 and nothing older; key exchange only through the pre-shared key together with an
// ephemeral (EC)DHE share, so a recording stays unreadable to someone who learns the key later.
static const char PRIORIDADES[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-KX-ALL:+ECDHE-PSK:+DHE-PSK";
// The same identity from every copy: it says nothing about the key.
static const char IDENTIDAD[] = "parlox";
// The framed protocol both ends offer by ALPN; a copy of an older build offers nothing, and the
// link then speaks unframed text.
static const char ALPN_ENMARCADO[] = "parlox/2";
// File connections: byte ranges of offered files, nothing of the room (transferencia.hpp).
static const char ALPN_ARCHIVOS[] = "parlox-archivo/1";
static thread_local int ofrecer_alpn = 1;  // per thread: a test's scripted peer plays an older copy

struct Transporte {
    int sock;
    int cifrado;
    gnutls_session_t sesion;
    gnutls_psk_client_credentials_t credencial_cliente;
    gnutls_psk_server_credentials_t credencial_servidor;
    unsigned char clave[LONG_CLAVE_DERIVADA];
    int negociado;       // handshake over (always for plain)
    int identidad_vista; // accepting end: the peer named our identity, so a failure after is the key
    int descartado;      // the close resets the connection
    int error_socket;    // what the socket said when TLS last failed to move bytes
    int oyo;             // some byte came from the peer
    // Sending that did not finish: for plain the bytes still to go; for TLS a record gnutls holds
    // (en_vuelo) and whole texts not yet given to it.
    GString *resto;
    int en_vuelo;
    GQueue *cola;
    std::size_t bytes_cola;  // of the texts in `cola`
};

static thread_local int ultimo_error;

static int Fallo(int error)
{
    ultimo_error = error;
    return -1;
}

int Transporte_Ultimo_Error() { return ultimo_error; }

// ---- First byte ----

Entrante Transporte_Mirar_Entrante(int sock)
{
    unsigned char primero;
    int n = Socket_Mirar(sock, &primero, 1);
    if (n == 1)
        return primero == 0x16 ? ENTRANTE_CIFRADO : ENTRANTE_PLANO;
    if (n < 0 && Socket_Ultimo_Error() == EAGAIN)
        return ENTRANTE_SIN_DATOS;
    return ENTRANTE_CERRADO;
}

// ---- The socket under TLS ----

// gnutls moves its bytes through the socket layer: never waiting, never raising SIGPIPE.
static ssize_t Empujar(gnutls_transport_ptr_t ptr, const void *datos, size_t largo)
{
    Transporte *t = (Transporte *)ptr;
    int n = Socket_Enviar_Ahora(t->sock, datos, largo);
    if (n >= 0)
        return n;
    t->error_socket = Socket_Ultimo_Error();
    gnutls_transport_set_errno(t->sesion, t->error_socket);
    return -1;
}

static ssize_t Tirar(gnutls_transport_ptr_t ptr, void *area, size_t max)
{
    Transporte *t = (Transporte *)ptr;
    int n = Socket_Recibir(t->sock, area, max, 0);
    if (n > 0)
        t->oyo = 1;
    if (n >= 0)
        return n;
    t->error_socket = Socket_Ultimo_Error() == EWOULDBLOCK ? EAGAIN : Socket_Ultimo_Error();
    gnutls_transport_set_errno(t->sesion, t->error_socket);
    return -1;
}

// Only asked for with a record time-out, which is never set; it looks without waiting all the same.
static int Mirar_Lectura(gnutls_transport_ptr_t ptr, unsigned int)
{
    Transporte *t = (Transporte *)ptr;
    int listo = 0;
    Socket_Esperar_Lectura(&t->sock, &listo, 1, 0);
    return listo;
}

static int Clave_Para(gnutls_session_t sesion, const char *identidad, gnutls_datum_t *clave)
{
    Transporte *t = (Transporte *)gnutls_session_get_ptr(sesion);
    if (strcmp(identidad, IDENTIDAD) != 0)
        return -1;
    t->identidad_vista = 1;
    clave->data = (unsigned char *)gnutls_malloc(LONG_CLAVE_DERIVADA);
    if (clave->data == NULL)
        return -1;
    memcpy(clave->data, t->clave, LONG_CLAVE_DERIVADA);
    clave->size = LONG_CLAVE_DERIVADA;
    return 0;
}

// Shared by every session of the run; made once, whichever thread comes first (file connections
// set up theirs on worker threads).
static gnutls_priority_t Prioridades()
{
    static gsize hechas;
    static gnutls_priority_t prioridades;
    if (g_once_init_enter(&hechas)) {
        if (gnutls_priority_init(&prioridades, PRIORIDADES, NULL) < 0)
            prioridades = NULL;
        g_once_init_leave(&hechas, 1);
    }
    return prioridades;
}

// ---- Creation ----

static Transporte *Nuevo(int sock, int cifrado)
{
    Transporte *t = g_new0(Transporte, 1);
    t->sock = sock;
    t->cifrado = cifrado;
    t->negociado = !cifrado;
    t->resto = g_string_new(NULL);
    t->cola = g_queue_new();
    return t;
}

Transporte *Transporte_Plano(int sock) { return Nuevo(sock, 0); }

// The protocols a TLS transport offers by ALPN: a call of the room offers the framed one, a file
// connection its own, and the accepting end both, so the caller's one is chosen.
enum Protocolos { OFRECE_SALA, OFRECE_ARCHIVOS, OFRECE_AMBOS };

static int Ofrecer_Protocolos(Transporte *t, Protocolos cuales)
{
    gnutls_datum_t protocolos[2];
    unsigned int n = 0;
    if (cuales != OFRECE_ARCHIVOS && ofrecer_alpn)
        protocolos[n++] = {(unsigned char *)ALPN_ENMARCADO, (unsigned int)strlen(ALPN_ENMARCADO)};
    if (cuales != OFRECE_SALA)
        protocolos[n++] = {(unsigned char *)ALPN_ARCHIVOS, (unsigned int)strlen(ALPN_ARCHIVOS)};
    return n == 0 ? 0 : gnutls_alpn_set_protocols(t->sesion, protocolos, n, 0);
}

static Transporte *Nuevo_Cifrado(int sock, Papel_Transporte papel, const unsigned char clave_psk[LONG_CLAVE_DERIVADA],
                                 Protocolos protocolos)
{
    Transporte *t = Nuevo(sock, 1);
    // Each flight of the handshake is several small records; one text is one record anyway.
    Socket_Sin_Agrupar(sock);
    memcpy(t->clave, clave_psk, LONG_CLAVE_DERIVADA);
    unsigned int opciones = GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL | GNUTLS_NO_TICKETS;
    int r = gnutls_init(&t->sesion, (papel == TRANSPORTE_ACEPTA ? GNUTLS_SERVER : GNUTLS_CLIENT) | opciones);
    if (r >= 0 && Prioridades() != NULL)
        r = gnutls_priority_set(t->sesion, Prioridades());
    else if (r >= 0)
        r = GNUTLS_E_INTERNAL_ERROR;
    if (r >= 0 && papel == TRANSPORTE_ACEPTA) {
        r = gnutls_psk_allocate_server_credentials(&t->credencial_servidor);
        if (r >= 0) {
            gnutls_psk_set_server_credentials_function(t->credencial_servidor, Clave_Para);
            r = gnutls_credentials_set(t->sesion, GNUTLS_CRD_PSK, t->credencial_servidor);
        }
    } else if (r >= 0) {
        gnutls_datum_t clave = {t->clave, LONG_CLAVE_DERIVADA};
        r = gnutls_psk_allocate_client_credentials(&t->credencial_cliente);
        if (r >= 0)
            r = gnutls_psk_set_client_credentials(t->credencial_cliente, IDENTIDAD, &clave, GNUTLS_PSK_KEY_RAW);
        if (r >= 0)
            r = gnutls_credentials_set(t->sesion, GNUTLS_CRD_PSK, t->credencial_cliente);
    }
    if (r < 0) {
        Transporte_Cerrar(t);
        return NULL;
    }
    gnutls_session_set_ptr(t->sesion, t);
    gnutls_transport_set_ptr(t->sesion, t);
    gnutls_transport_set_push_function(t->sesion, Empujar);
    gnutls_transport_set_pull_function(t->sesion, Tirar);
    gnutls_transport_set_pull_timeout_function(t->sesion, Mirar_Lectura);
    // The caller's limit is the only one: gnutls's own would end a slow but live handshake.
    gnutls_handshake_set_timeout(t->sesion, 0);
    if (Ofrecer_Protocolos(t, protocolos) < 0) {
        Transporte_Cerrar(t);
        return NULL;
    }
    return t;
}

Transporte *Transporte_Cifrado(int sock, Papel_Transporte papel, const unsigned char clave[LONG_CLAVE_DERIVADA])
{
    return Nuevo_Cifrado(sock, papel, clave, papel == TRANSPORTE_ACEPTA ? OFRECE_AMBOS : OFRECE_SALA);
}

Transporte *Transporte_Cifrado_Archivos(int sock, const unsigned char clave[LONG_CLAVE_DERIVADA])
{
    return Nuevo_Cifrado(sock, TRANSPORTE_CONECTA, clave, OFRECE_ARCHIVOS);
}

// ---- Handshake ----

static int Es_Cierre(int r)
{
    return r == GNUTLS_E_PREMATURE_TERMINATION || r == GNUTLS_E_PUSH_ERROR || r == GNUTLS_E_PULL_ERROR ||
           r == GNUTLS_E_UNEXPECTED_PACKET_LENGTH;
}

// A wrong key shows only as a failed proof of it: the accepting end finds the binder of the
// ClientHello wrong once it knows the identity, and tells the connecting end with an alert.
static int Es_Llave_Incorrecta(const Transporte *t, int r)
{
    if (t->identidad_vista)
        return r == GNUTLS_E_RECEIVED_ILLEGAL_PARAMETER || r == GNUTLS_E_DECRYPTION_FAILED;
    if (r != GNUTLS_E_FATAL_ALERT_RECEIVED)
        return 0;
    gnutls_alert_description_t alerta = gnutls_alert_get(t->sesion);
    return alerta == GNUTLS_A_ILLEGAL_PARAMETER || alerta == GNUTLS_A_DECRYPT_ERROR;
}

Paso_Negociacion Transporte_Negociar(Transporte *t, std::int64_t limite_us)
{
    if (t->negociado)
        return NEGOCIACION_HECHA;
    int r = gnutls_handshake(t->sesion);
    if (r == GNUTLS_E_SUCCESS) {
        t->negociado = 1;
        return NEGOCIACION_HECHA;
    }
    if (!gnutls_error_is_fatal(r)) {
        if (g_get_monotonic_time() >= limite_us)
            return NEGOCIACION_TIEMPO_AGOTADO;
        return gnutls_record_get_direction(t->sesion) ? NEGOCIACION_QUIERE_ESCRIBIR : NEGOCIACION_QUIERE_LEER;
    }
    if (Es_Cierre(r))
        return NEGOCIACION_CERRADA;
    // Tells the peer why, if the socket takes the alert now.
    if (r != GNUTLS_E_FATAL_ALERT_RECEIVED)
        gnutls_alert_send_appropriate(t->sesion, r);
    return Es_Llave_Incorrecta(t, r) ? NEGOCIACION_LLAVE_INCORRECTA : NEGOCIACION_FALLIDA;
}

int Transporte_Socket(const Transporte *t) { return t->sock; }
int Transporte_Es_Cifrado(const Transporte *t) { return t->cifrado; }
int Transporte_Oyo_Al_Otro(const Transporte *t) { return t->oyo; }

static int Eligio(const Transporte *t, const char *protocolo)
{
    if (!t->cifrado || !t->negociado)
        return 0;
    gnutls_datum_t elegido = {};
    return gnutls_alpn_get_selected_protocol(t->sesion, &elegido) == 0 && elegido.size == strlen(protocolo) &&
           memcmp(elegido.data, protocolo, elegido.size) == 0;
}

int Transporte_Enmarcado(const Transporte *t) { return Eligio(t, ALPN_ENMARCADO); }
int Transporte_Para_Archivos(const Transporte *t) { return Eligio(t, ALPN_ARCHIVOS); }

void Transporte_Ofrecer_Enmarcado(int si) { ofrecer_alpn = si; }

void Transporte_Describir(const Transporte *t, char *area, std::size_t tam)
{
    if (!t->cifrado) {
        Copiar_Texto(area, tam, "plano");
        return;
    }
    const char *version = gnutls_protocol_get_name(gnutls_protocol_get_version(t->sesion));
    const char *intercambio = gnutls_kx_get_name(gnutls_kx_get(t->sesion));
    g_snprintf(area, tam, "%s %s", version ? version : "?", intercambio ? intercambio : "?");
}

// ---- Send ----

static int Error_TLS(const Transporte *t, int r)
{
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED)
        return EAGAIN;
    if (r == GNUTLS_E_PUSH_ERROR || r == GNUTLS_E_PULL_ERROR)
        return t->error_socket ? t->error_socket : ECONNRESET;
    return EPROTO;
}

// Hands one text to gnutls as one record: 0 when it all went out, EAGAIN when gnutls holds the rest
// of the record, or the error that broke the connection.
static int Enviar_Registro(Transporte *t, const void *datos, std::size_t largo)
{
    int r = (int)gnutls_record_send(t->sesion, datos, largo);
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
        t->en_vuelo = 1;
        return EAGAIN;
    }
    return r < 0 ? Error_TLS(t, r) : 0;
}

// Moves what waits to go out as far as the socket takes it now: 0 once nothing waits, EAGAIN, or
// the error that broke the connection.
static int Avanzar(Transporte *t)
{
    if (!t->cifrado) {
        if (t->resto->len == 0)
            return 0;
        int n = Socket_Enviar_Ahora(t->sock, t->resto->str, t->resto->len);
        if (n < 0)
            return Socket_Ultimo_Error();
        g_string_erase(t->resto, 0, n);
        return t->resto->len == 0 ? 0 : EAGAIN;
    }
    for (;;) {
        if (t->en_vuelo) {
            // The record gnutls holds goes on where it stopped; nothing new is encrypted meanwhile.
            int r = (int)gnutls_record_send(t->sesion, NULL, 0);
            if (r < 0)
                return Error_TLS(t, r);
            t->en_vuelo = 0;
        }
        GBytes *texto = (GBytes *)g_queue_pop_head(t->cola);
        if (texto == NULL)
            return 0;
        gsize largo;
        const void *datos = g_bytes_get_data(texto, &largo);
        t->bytes_cola -= largo;
        int error = Enviar_Registro(t, datos, largo);
        g_bytes_unref(texto);
        if (error != 0)
            return error;
    }
}

// Sends the text behind anything still waiting, as far as the socket takes it now; what does not
// go out is kept.
static int Empezar(Transporte *t, const void *datos, std::size_t largo)
{
    if (largo == 0)
        return Avanzar(t);
    int libre = !Transporte_Envio_Pendiente(t);
    if (t->cifrado) {
        // More than a record holds would go out as two.
        if (!t->negociado)
            return ENOTCONN;
        if (largo > gnutls_record_get_max_size(t->sesion))
            return EMSGSIZE;
        if (libre)
            return Enviar_Registro(t, datos, largo);
        g_queue_push_tail(t->cola, g_bytes_new(datos, largo));
        t->bytes_cola += largo;
        return Avanzar(t);
    }
    std::size_t enviado = 0;
    if (libre) {
        int n = Socket_Enviar_Ahora(t->sock, datos, largo);
        if (n < 0 && Socket_Ultimo_Error() != EAGAIN)
            return Socket_Ultimo_Error();
        enviado = n > 0 ? (std::size_t)n : 0;
        if (enviado == largo)
            return 0;
    }
    g_string_append_len(t->resto, (const char *)datos + enviado, (gssize)(largo - enviado));
    return libre ? EAGAIN : Avanzar(t);
}

using Reloj_Us = std::int64_t;

static int Ms_Hasta(Reloj_Us fin)
{
    Reloj_Us resta = fin - g_get_monotonic_time();
    return resta > 0 ? (int)((resta + 999) / 1000) : 0;
}

int Transporte_Enviar_Varios(Transporte *const *t, int *errores, int n, const void *datos, std::size_t largo,
                             int espera_ms)
{
    Reloj_Us fin = g_get_monotonic_time() + (Reloj_Us)espera_ms * 1000;
    for (int i = 0; i < n; i++)
        errores[i] = Empezar(t[i], datos, largo);

    std::vector<int> socks, listos, indices;
    for (;;) {
        socks.clear();
        indices.clear();
        for (int i = 0; i < n; i++)
            if (errores[i] == EAGAIN) {
                socks.push_back(t[i]->sock);
                indices.push_back(i);
            }
        if (socks.empty())
            break;
        listos.assign(socks.size(), 0);
        int r = Socket_Esperar_Escritura(socks.data(), listos.data(), (int)socks.size(), Ms_Hasta(fin));
        if (r <= 0) {
            int error = r == 0 ? SOCKET_TIEMPO_AGOTADO : Socket_Ultimo_Error();
            for (int i : indices)
                errores[i] = error;
            break;
        }
        for (std::size_t k = 0; k < indices.size(); k++)
            if (listos[k])
                errores[indices[k]] = Avanzar(t[indices[k]]);
    }

    int completos = 0;
    for (int i = 0; i < n; i++)
        completos += errores[i] == 0 ? 1 : 0;
    return completos;
}

int Transporte_Enviar(Transporte *t, const void *datos, std::size_t largo, int espera_ms)
{
    int error;
    if (Transporte_Enviar_Varios(&t, &error, 1, datos, largo, espera_ms) == 1)
        return (int)largo;
    return Fallo(error);
}

int Transporte_Seguir_Envio(Transporte *t)
{
    int error = Avanzar(t);
    return error == 0 ? 0 : Fallo(error);
}

int Transporte_Envio_Pendiente(const Transporte *t)
{
    return t->resto->len > 0 || t->en_vuelo || !g_queue_is_empty(t->cola);
}

std::size_t Transporte_Bytes_Pendientes(const Transporte *t) { return t->resto->len + t->bytes_cola; }

// ---- Receive ----

int Transporte_Recibir(Transporte *t, void *area, std::size_t max, int espera_ms)
{
    if (max > MAX_RECEPCION)
        max = MAX_RECEPCION;
    if (!t->cifrado) {
        int n = Socket_Recibir(t->sock, area, max, espera_ms);
        return n >= 0 ? n : Fallo(Socket_Ultimo_Error());
    }
    if (!t->negociado)
        return Fallo(ENOTCONN);
    Reloj_Us fin = g_get_monotonic_time() + (Reloj_Us)espera_ms * 1000;
    for (;;) {
        int r = (int)gnutls_record_recv(t->sesion, area, max);
        if (r >= 0)
            return r;
        // A peer that closes without ending TLS has closed all the same.
        if (r == GNUTLS_E_PREMATURE_TERMINATION)
            return 0;
        if (gnutls_error_is_fatal(r))
            return Fallo(Error_TLS(t, r));
        // Part of a record, or a message of TLS's own: nothing for the caller yet.
        if (espera_ms <= 0)
            return Fallo(EAGAIN);
        int listo = 0;
        int ms = Ms_Hasta(fin);
        int r_espera = ms > 0 ? Socket_Esperar_Lectura(&t->sock, &listo, 1, ms) : 0;
        if (r_espera < 0)
            return Fallo(Socket_Ultimo_Error());
        if (r_espera == 0)
            return Fallo(SOCKET_TIEMPO_AGOTADO);
    }
}

std::ptrdiff_t Transporte_Recibir_Ahora(Transporte *t, void *area, std::size_t max)
{
    if (!t->cifrado || !t->negociado)
        return Fallo(ENOTCONN);
    for (;;) {
        ssize_t r = gnutls_record_recv(t->sesion, area, max);
        if (r >= 0)
            return r;
        if (r == GNUTLS_E_PREMATURE_TERMINATION)
            return 0;
        if (r == GNUTLS_E_REHANDSHAKE || r == GNUTLS_E_WARNING_ALERT_RECEIVED)
            continue;  // nothing for the caller; what follows may be
        return Fallo(Error_TLS(t, (int)r));
    }
}

std::ptrdiff_t Transporte_Enviar_Ahora(Transporte *t, const void *datos, std::size_t largo)
{
    if (!t->cifrado || !t->negociado)
        return Fallo(ENOTCONN);
    std::size_t max = gnutls_record_get_max_size(t->sesion);
    ssize_t r = gnutls_record_send(t->sesion, datos, largo < max ? largo : max);
    if (r > 0)
        return r;
    // A reset while gnutls flushes a record it held shows as the peer's early end.
    if (r == GNUTLS_E_PREMATURE_TERMINATION)
        return Fallo(t->error_socket ? t->error_socket : ECONNRESET);
    return Fallo(r == 0 ? EPROTO : Error_TLS(t, (int)r));
}

int Transporte_Pendiente(const Transporte *t)
{
    return t->cifrado && t->negociado && gnutls_record_check_pending(t->sesion) > 0;
}

// ---- Close ----

void Transporte_Descartar_Pendiente(Transporte *t)
{
    t->descartado = 1;
    Socket_Descartar_Pendiente(t->sock);
}

void Transporte_Cerrar(Transporte *t)
{
    if (t == NULL)
        return;
    if (t->sesion != NULL) {
        if (t->negociado && !t->descartado && !Transporte_Envio_Pendiente(t))
            gnutls_bye(t->sesion, GNUTLS_SHUT_WR);  // non-blocking: sent now or never
        gnutls_deinit(t->sesion);
    }
    if (t->credencial_cliente != NULL)
        gnutls_psk_free_client_credentials(t->credencial_cliente);
    if (t->credencial_servidor != NULL)
        gnutls_psk_free_server_credentials(t->credencial_servidor);
    gnutls_memset(t->clave, 0, sizeof t->clave);
    Socket_Cerrar(t->sock);
    g_string_free(t->resto, TRUE);
    g_queue_free_full(t->cola, (GDestroyNotify)g_bytes_unref);
    g_free(t);
}

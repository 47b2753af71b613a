// Connection set-up, one at a time: each step of a set-up, taken as its socket is ready, from the
// connection or the TLS handshake to the key exchange and the nick swap.
#include "establecimiento.hpp"

#include <glib.h>

#include <cstdio>
#include <cstring>

#include "capa_sockets.hpp"
#include "configuracion.hpp"
#include "derivacion.hpp"
#include "establecimiento_interno.hpp"
#include "net.hpp"
#include "registro.hpp"
#include "transporte.hpp"
#include "util.hpp"

constexpr int TAM_NICK_RED = 255;  // most bytes one nick receive takes
// With "Solo conexiones cifradas" on: a copy that speaks only plain, either way.
constexpr char TEXTO_SIN_CIFRAR_RECHAZADA[] = "Conexion sin cifrar con %s rechazada: solo se aceptan conexiones cifradas\n";

// ---- Connections being set up ----
//
// Both ends of the set-up run step by step, each step taken when its socket is ready and each wait
// bounded: the accepting end waits up to timeout_in for the 12 bytes of the key and takes them as
// soon as they are there; the connecting end sends its key as soon as the connection is up, which
// it waits up to timeout_out for. Nothing here sleeps: the tick, a short timer while set-ups are
// under way, or a caller that must wait for its own result drive the steps.

static Tabla_Pendientes tabla;
static int (*admitir_entrante)(const char *ip);

Tabla_Pendientes *Get_Pendientes() { return &tabla; }

// Addresses that finished a TLS handshake with this copy in this run: they are never called in
// plain, whatever closes on them later.
static GHashTable *hablan_cifrado;
constexpr unsigned MAX_HABLAN_CIFRADO = 4096;

static void Anotar_Cifrado(const char *ip)
{
    if (hablan_cifrado == NULL)
        hablan_cifrado = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    if (g_hash_table_size(hablan_cifrado) < MAX_HABLAN_CIFRADO)
        g_hash_table_add(hablan_cifrado, g_strdup(ip));
}

static int Hablo_Cifrado(const char *ip) { return hablan_cifrado && g_hash_table_contains(hablan_cifrado, ip); }

void Olvidar_Direcciones_Cifradas()
{
    if (hablan_cifrado != NULL)
        g_hash_table_remove_all(hablan_cifrado);
}

gint64 Limite_En(int ms) { return g_get_monotonic_time() + (gint64)(ms > 0 ? ms : 0) * 1000; }

// A set-up reads and writes through TLS once it began, else on the socket itself: a receive takes
// what is there now; `error` says why there was nothing.
static int Recibir_En(Pendiente *p, void *area, int max, int *error)
{
    int n = p->t ? Transporte_Recibir(p->t, area, max, 0) : Socket_Recibir(p->socket, area, max, 0);
    *error = n >= 0 ? 0 : p->t ? Transporte_Ultimo_Error() : get_errno();
    return n;
}

static int Enviar_En(Pendiente *p, const void *datos, int largo)
{
    return p->t ? Transporte_Enviar(p->t, datos, largo, ESPERA_ENVIO_MS) : Socket_Enviar(p->socket, datos, largo);
}

static void Enviar_Nick(Pendiente *p)
{
    char propio[TAM_NOMBRE_USUARIO];
    Get_Nombre(propio);
    int largo = (int)strlen(propio);
    if (Enviar_En(p, propio, largo) != largo)
        printf("Fallo al enviar nombre\n");
}

// One receive of the peer's nick (what is there now). A peer that sends none goes by its address.
// 0 while the nick is still on its way: part of a TLS record is there, or nothing is yet.
static int Tomar_Nick(Pendiente *p, int vencido)
{
    char recibido[TAM_NICK_RED + 1];
    int error;
    int n = Recibir_En(p, recibido, TAM_NICK_RED, &error);
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK) && !vencido)
        return 0;
    if (n <= 0) {
        printf("Fallo al recivir nombre\n");
        Copiar_Texto(p->nombre, sizeof p->nombre, p->ip);
        return 1;
    }
    recibido[n] = '\0';
    Copiar_Texto(p->nombre, sizeof p->nombre, recibido);
    return 1;
}

// Takes what has arrived of the key (or its echo) without waiting. 1 when all 12 bytes are in, 0
// while more may come, -1 when the connection closed or failed.
static int Tomar_Llave(Pendiente *p)
{
    int error;
    int n = Recibir_En(p, p->llave + p->leidos, LONG_LLAVE - p->leidos, &error);
    if (n > 0)
        p->leidos += n;
    else if (n == 0 || (error != EAGAIN && error != EWOULDBLOCK))
        return -1;
    return p->leidos == LONG_LLAVE ? 1 : 0;
}

void Fallar(Pendiente *p)
{
    if (p->t != NULL)
        Transporte_Cerrar(p->t);
    else
        Socket_Cerrar(p->socket);
    p->t = NULL;
    p->fase = FALLIDA;
}

// 1 while the table has room for one more besides the set-ups already past their key exchange.
static int Hay_Plaza()
{
    int reservadas = 0;
    for (int i = 0; i < tabla.num_pendientes; i++)
        reservadas += tabla.pendientes[i].fase == NICK || tabla.pendientes[i].fase == HECHA;
    return Get_Lista()->num_peers + reservadas < MAX_PEERS;
}

// Accepting end, once the key is in or its wait is over.
static void Juzgar_Llave(Pendiente *p, int completa)
{
    const char *llave = Get_Config()->llave;
    if (p->leidos == 0) {
        Fallar(p);  // nothing came: not one of ours, and nothing to say
        return;
    }
    if (!completa) {
        Fallar(p);
        if (Registro_Permitir_Llave(p->ip, g_get_monotonic_time()))
            printf("Llave incorrecta, long %d\n", p->leidos);
        return;
    }
    if (memcmp(p->llave, llave, LONG_LLAVE) != 0) {
        Fallar(p);
        char vista[TAM_TEXTO_REGISTRO];
        if (Registro_Permitir_Llave(p->ip, g_get_monotonic_time()))
            printf("Llave incorrecta, cont %s\n", Registro_Llave(p->llave, LONG_LLAVE, vista, sizeof vista));
        return;
    }
    if (admitir_entrante != NULL && !p->solo_llave && !admitir_entrante(p->ip)) {
        Fallar(p);
        printf("Conexion con %s rechazada: el usuario la cerro\n", p->ip);
        return;
    }
    // No echo when it could not be recorded: the peer learns at once that it is not in.
    if (!p->solo_llave && !Hay_Plaza()) {
        Fallar(p);
        printf("Tabla de peers llena, conexion rechazada\n");
        return;
    }
    if (Enviar_En(p, llave, LONG_LLAVE) != LONG_LLAVE) {
        Fallar(p);
        return;
    }
    p->fase = p->solo_llave ? HECHA : NICK;
    p->limite = Limite_En(ESPERA_NOMBRE_ENTRANTE_MS);
}

static void Empezar_Eco(Pendiente *p)
{
    if (Enviar_En(p, Get_Config()->llave, LONG_LLAVE) != LONG_LLAVE) {
        Fallar(p);
        printf("Fallo enviando KEY\n");
        printf("Fallo del HandShake\n");
        return;
    }
    p->fase = ECO;
    p->leidos = 0;
    p->limite = Limite_En(ESPERA_ECO_MS);
}

// The set-up's TLS transport, once the group key's pre-shared key is derived: 1 when it has it.
// Until then it waits (0), the derivation going on off the main loop; the handshake's own limit
// bounds that wait too.
static int Preparar_Cifrado(Pendiente *p)
{
    const char *llave = Get_Config()->llave;
    unsigned char clave[LONG_CLAVE_DERIVADA];
    if (!Derivacion_Clave(llave, clave)) {
        Derivacion_Empezar(llave);
        return 0;
    }
    p->t = Transporte_Cifrado(p->socket, p->saliente ? TRANSPORTE_CONECTA : TRANSPORTE_ACEPTA, clave);
    explicit_bzero(clave, sizeof clave);
    if (p->t == NULL) {
        p->fase = FALLIDA;  // the socket went with it
        printf("Fallo preparando el cifrado con %s\n", p->ip);
        return 0;
    }
    return 1;
}

// TLS from here on, the handshake first; the key exchange and nick swap then go inside it as they
// would in plain.
static void Empezar_Cifrado(Pendiente *p, Papel_Transporte papel)
{
    p->visto = 1;
    p->fase = NEGOCIANDO;
    p->escribir = papel == TRANSPORTE_CONECTA;  // its first step puts the ClientHello out
    p->limite = Limite_En(ESPERA_NEGOCIACION_MS);
    Preparar_Cifrado(p);
}

// A copy that speaks only plain takes the ClientHello for a wrong key and closes: it is called
// again, in plain, with a wait of its own for the connection.
static void Reintentar_Plano(Pendiente *p)
{
    Transporte_Cerrar(p->t);
    p->t = NULL;
    p->plano = 1;
    p->socket = Socket_Crear();
    if (p->socket == SOCKET_INVALIDO) {
        p->fase = FALLIDA;
        printf("Fallo conectando con %s\n", p->ip);
        return;
    }
    unblock_socket(p->socket);
    Socket_Conectar(p->socket, &p->destino);
    p->fase = CONECTANDO;
    p->limite = Limite_En(Get_Config()->timeout_out);
}

static void Negociar(Pendiente *p)
{
    Paso_Negociacion paso;
    if (p->t != NULL || Preparar_Cifrado(p))
        paso = Transporte_Negociar(p->t, p->limite);
    else if (p->fase == FALLIDA || g_get_monotonic_time() < p->limite)
        return;
    else
        paso = NEGOCIACION_TIEMPO_AGOTADO;  // the key was not derived in time
    switch (paso) {
    case NEGOCIACION_HECHA:
        Anotar_Cifrado(p->ip);
        if (!p->saliente && Transporte_Para_Archivos(p->t)) {
            p->fase = ARCHIVOS;  // no key exchange, no nick, no place at the table: enlace hands it on
            return;
        }
        if (p->saliente) {
            Empezar_Eco(p);
        } else {
            p->fase = LLAVE;
            p->leidos = 0;
            p->limite = Limite_En(Get_Config()->timeout_in);
        }
        return;
    case NEGOCIACION_QUIERE_LEER:
        p->escribir = 0;
        return;
    case NEGOCIACION_QUIERE_ESCRIBIR:
        p->escribir = 1;
        return;
    case NEGOCIACION_LLAVE_INCORRECTA:
        if (Registro_Permitir_Llave(p->ip, g_get_monotonic_time()))
            printf(TEXTO_LLAVE_INCORRECTA, p->ip);
        break;
    case NEGOCIACION_CERRADA:
        if (!p->saliente)
            break;  // gone before the end: like a peer that sent no key
        // Only a silent close is a copy that speaks only plain: a copy that was busy or full says
        // so with an alert first, and an address that spoke TLS before is no such copy.
        if (p->al_terminar != NULL && !Transporte_Oyo_Al_Otro(p->t) && !Hablo_Cifrado(p->ip)) {
            if (Get_Config()->cifrado) {
                printf(TEXTO_SIN_CIFRAR_RECHAZADA, p->ip);
                break;
            }
            // The built-in key is public: sending it in plain gives nothing away.
            if (!Cifrado_Por_Defecto(Get_Config()->llave)) {
                Reintentar_Plano(p);
                return;
            }
        }
        printf("Fallo del HandShake\n");
        break;
    case NEGOCIACION_FALLIDA:
    case NEGOCIACION_TIEMPO_AGOTADO:
        // The connecting end says what it always said of a set-up that did not end.
        if (p->saliente)
            printf("Fallo del HandShake\n");
        else
            printf("Fallo negociando el cifrado con %s\n", p->ip);
        break;
    }
    Fallar(p);
}

// Accepting end, before anything is taken: a TLS record (0x16) starts the handshake; anything else
// is the plain key. 1 when the plain key is to be read now.
static int Mirar_Primer_Byte(Pendiente *p, int vencido)
{
    switch (Transporte_Mirar_Entrante(p->socket)) {
    case ENTRANTE_CIFRADO:
        Empezar_Cifrado(p, TRANSPORTE_ACEPTA);
        return 0;
    case ENTRANTE_PLANO:
        p->visto = 1;
        if (Get_Config()->cifrado) {
            Fallar(p);
            printf(TEXTO_SIN_CIFRAR_RECHAZADA, p->ip);
            return 0;
        }
        return 1;
    case ENTRANTE_SIN_DATOS:
        if (vencido)
            Juzgar_Llave(p, 0);
        return 0;
    case ENTRANTE_CERRADO:
        Juzgar_Llave(p, 0);
        return 0;
    }
    return 0;
}

// One step of a set-up: `listo` says its socket is ready for what the step waits for, `vencido`
// that the step's wait is over.
static void Avanzar(Pendiente *p, int listo, int vencido)
{
    switch (p->fase) {
    case CONECTANDO:
        if (listo || vencido) {
            // Whatever is not up by the end of timeout_out is given up, even if it would come up later.
            Socket_Conectar(p->socket, &p->destino);
            if (get_errno() != SOCKET_YA_CONECTADO) {
                if (!vencido && (get_errno() == EINPROGRESS || get_errno() == EALREADY))
                    return;
                Fallar(p);
                printf("Fallo conectando con %s\n", p->ip);
                return;
            }
            if (p->plano)
                Empezar_Eco(p);
            else
                Empezar_Cifrado(p, TRANSPORTE_CONECTA);
        }
        return;
    case NEGOCIANDO:
        if (listo || vencido)
            Negociar(p);
        return;
    case LLAVE: {
        if (!p->visto && !p->saliente && (!(listo || vencido) || !Mirar_Primer_Byte(p, vencido)))
            return;
        int r = listo ? Tomar_Llave(p) : 0;
        if (r == 1)
            Juzgar_Llave(p, 1);
        else if (r < 0 || vencido)
            Juzgar_Llave(p, 0);
        return;
    }
    case ECO: {
        int r = listo ? Tomar_Llave(p) : 0;
        if (r == 1 && memcmp(p->llave, Get_Config()->llave, LONG_LLAVE) == 0) {
            p->fase = HECHA;
            if (p->solo_llave)
                return;
            Enviar_Nick(p);
            p->fase = NICK;
            p->limite = Limite_En(ESPERA_NOMBRE_SALIENTE_MS);
        } else if (r != 0 || vencido) {
            Fallar(p);
            printf("Fallo del HandShake\n");
        }
        return;
    }
    case NICK:
        if ((listo || vencido) && Tomar_Nick(p, vencido)) {
            if (!p->saliente)
                Enviar_Nick(p);
            p->fase = HECHA;
        }
        return;
    case HECHA:
    case ARCHIVOS:
    case FALLIDA:
        return;
    }
}

int Acabada(const Pendiente *p) { return p->fase == HECHA || p->fase == ARCHIVOS || p->fase == FALLIDA; }

int Quiere_Escribir(const Pendiente *p)
{
    return p->fase == CONECTANDO || (p->fase == NEGOCIANDO && p->escribir);
}

int Ya_Legible(const Pendiente *p)
{
    return p->t != NULL && p->fase != NEGOCIANDO && Transporte_Pendiente(p->t);
}

int Listo(const Pendiente *p, int ms)
{
    if (Ya_Legible(p))
        return 1;
    int escribir = Quiere_Escribir(p), listo = 0;
    Socket_Esperar_Listos(&p->socket, &escribir, &listo, 1, ms);
    return listo;
}

void Seguir(Pendiente *p, int listo)
{
    for (int pasos = 0; pasos < 4 && !Acabada(p); pasos++) {
        Fase antes = p->fase;
        Avanzar(p, pasos == 0 ? listo : Listo(p, 0), g_get_monotonic_time() >= p->limite);
        if (p->fase == antes)
            break;
    }
}

// Drives one set-up here until it reaches `hasta` or ends, waiting on its socket: for the callers
// that need the answer before they go on.
static void Conducir(Pendiente *p, Fase hasta)
{
    Seguir(p, Listo(p, 0));
    while (p->fase != hasta && !Acabada(p)) {
        gint64 resta = p->limite - g_get_monotonic_time();
        Seguir(p, Listo(p, resta > 0 ? (int)((resta + 999) / 1000) : 0));
    }
}

void Set_Admitir_Entrante(int (*admitir)(const char *ip)) { admitir_entrante = admitir; }

// The two ends of the key exchange alone, on a socket set up elsewhere.

int hand_shake1(int sock)
{
    Pendiente p = {};
    p.socket = sock;
    p.fase = LLAVE;
    p.visto = 1;  // plain only
    p.solo_llave = 1;
    p.limite = Limite_En(Get_Config()->timeout_in);
    unblock_socket(sock);
    Conducir(&p, HECHA);
    if (p.fase != HECHA)
        return 0;
    block_socket(sock);
    return 1;
}

int hand_shake2(int sock)
{
    Pendiente p = {};
    p.socket = sock;
    p.saliente = 1;
    p.solo_llave = 1;
    unblock_socket(sock);
    Empezar_Eco(&p);
    Conducir(&p, HECHA);
    if (p.fase != HECHA)
        return 0;
    block_socket(sock);
    return 1;
}

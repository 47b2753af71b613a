// The room: found copies with this copy's key are called without a click, once each, with back-off.
#include "sala.hpp"

#include <glib.h>

#include <cstring>

#include "capa_sockets.hpp"
#include "configuracion.hpp"
#include "descubrimiento.hpp"
#include "net.hpp"
#include "util.hpp"

// What the room knows of one copy it may call, under the address it calls.
struct Destino {
    char ip[TAM_IP_ENCONTRADO];
    int visto;        // still found in this pass
    int conectado;    // connected at the last pass
    gint64 desde;     // µs: since when it has been found and not connected
    gint64 proximo;   // µs: no call before this
    int espera_ms;    // the back-off that the next call sets
};

static Destino destinos[MAX_ENCONTRADOS];
static int num_destinos;

// 1 while joining by itself is on: discovery and joining on in the settings, and this copy listens.
static int is_Sala_Activa()
{
    Configuracion *config = Get_Config();
    // A copy that cannot listen announces nothing and stays out of it.
    return config->descubrir && config->unirse && is_Escuchando();
}

static guint32 Numero_Ip(const char *ip)
{
    Direccion_IPv4 dir;
    return Socket_Texto_A_Direccion(ip, PUERTO_ESCUCHA, &dir) ? dir.ip : 0;
}

// Rows of the found table that are one copy: a copy with two addresses shows once under each
// (same name), and a renamed copy may briefly show under both names (same address). grupo[i] is
// the first row of row i's copy.
static void Agrupar(const Tabla_Encontrados *tabla, int *grupo)
{
    int n = tabla->num_encontrados;
    for (int i = 0; i < n; i++)
        grupo[i] = i;
    for (int cambio = 1; cambio;) {
        cambio = 0;
        for (int i = 0; i < n; i++)
            for (int j = 0; j < i; j++) {
                const Encontrado *a = &tabla->encontrados[i], *b = &tabla->encontrados[j];
                if (grupo[i] != grupo[j] && (strcmp(a->nombre, b->nombre) == 0 || strcmp(a->ip, b->ip) == 0)) {
                    int menor = MIN(grupo[i], grupo[j]), mayor = MAX(grupo[i], grupo[j]);
                    for (int k = 0; k < n; k++)
                        if (grupo[k] == mayor)
                            grupo[k] = menor;
                    cambio = 1;
                }
            }
    }
}

// Whether a record of the peer table is a connection with the copy of group `g`: at one of the
// addresses it was found at or, when it came from an address not found at all (a copy with two
// addresses that called from the other one), under the name that copy announces for that nick.
static int Es_Del_Grupo(const Tabla_Encontrados *tabla, const int *grupo, int g, const Peer *peer)
{
    int conocida = 0;
    for (int i = 0; i < tabla->num_encontrados; i++)
        if (strcmp(peer->ip, tabla->encontrados[i].ip) == 0) {
            if (grupo[i] == g)
                return 1;
            conocida = 1;
        }
    if (conocida)
        return 0;
    char anunciado[MAX_ETIQUETA + 1];
    Nombre_Para_Anuncio(peer->nombre, anunciado);
    for (int i = 0; i < tabla->num_encontrados; i++)
        if (grupo[i] == g && strcmp(tabla->encontrados[i].nombre, anunciado) == 0)
            return 1;
    return 0;
}

// The last record of the peer table with the copy of group `g` (and with the nick `nombre`, unless
// NULL); -1 if none.
static int Peer_Del_Grupo(const Tabla_Encontrados *tabla, const int *grupo, int g, const char *nombre)
{
    Tabla_Peers *lista = Get_Lista();
    int encontrado = -1;
    for (int p = 0; p < lista->num_peers; p++)
        if (Es_Del_Grupo(tabla, grupo, g, &lista->peers[p]) &&
            (nombre == NULL || strcmp(lista->peers[p].nombre, nombre) == 0))
            encontrado = p;
    return encontrado;
}

// A connection set up with `ip` that would be a second one with a copy found on the network. The
// nick must match too: another program at the same address (a second copy of the same computer,
// connected by hand) is not that copy.
static int Buscar_Misma_Copia(const char *ip, const char *nombre)
{
    if (!is_Sala_Activa())
        return -1;  // joining off: connections are taken as they come, as ever
    const Tabla_Encontrados *tabla = Get_Encontrados();
    int grupo[MAX_ENCONTRADOS];
    Agrupar(tabla, grupo);
    Peer nuevo = {};
    Copiar_Texto(nuevo.ip, sizeof nuevo.ip, ip);
    Copiar_Texto(nuevo.nombre, sizeof nuevo.nombre, nombre);
    for (int g = 0; g < tabla->num_encontrados; g++)
        if (grupo[g] == g && Es_Del_Grupo(tabla, grupo, g, &nuevo))
            return Peer_Del_Grupo(tabla, grupo, g, nombre);
    // Not (or no longer, or not yet) listed: a copy that called before this one had heard of it is
    // still the same copy when the address and the nick both match. A peer that sent no nick is
    // recorded under its address and tells nothing of which copy it is: it is never taken for one.
    if (strcmp(ip, nombre) == 0)
        return -1;
    Tabla_Peers *lista = Get_Lista();
    int encontrado = -1;
    for (int p = 0; p < lista->num_peers; p++)
        if (strcmp(lista->peers[p].ip, ip) == 0 && strcmp(lista->peers[p].nombre, nombre) == 0)
            encontrado = p;
    return encontrado;
}

void Iniciar_Sala() { Set_Buscar_Misma_Copia(Buscar_Misma_Copia); }

static Destino *Destino_De(const char *ip, gint64 ahora)
{
    for (int i = 0; i < num_destinos; i++)
        if (strcmp(destinos[i].ip, ip) == 0)
            return &destinos[i];
    if (num_destinos == MAX_ENCONTRADOS)
        return NULL;
    Destino *d = &destinos[num_destinos++];
    memset(d, 0, sizeof *d);
    Copiar_Texto(d->ip, sizeof d->ip, ip);
    d->desde = d->proximo = ahora;
    d->espera_ms = SALA_ESPERA_INICIAL_MS;
    return d;
}

// Whether this copy calls `d` now. Both ends follow one rule: the lower address (each as the other
// reaches it) calls at once; the higher only once the grace has passed with nothing arriving, in
// case it is seen but not seeing.
static int Toca_Llamar(const Destino *d, gint64 ahora)
{
    if (ahora < d->proximo)
        return 0;
    Direccion_IPv4 suya, mia;
    if (!Socket_Texto_A_Direccion(d->ip, PUERTO_ESCUCHA, &suya) || !Socket_Origen_Hacia(&suya, &mia))
        return 0;
    if (mia.ip == suya.ip)
        return 0;  // this very copy, reached through another of its addresses
    return mia.ip < suya.ip || ahora - d->desde >= (gint64)SALA_GRACIA_MS * 1000;
}

// Calls under way are bounded, and never more than the peer table still has room for.
static int Cabe_Otra_Llamada()
{
    return Num_Pendientes() < SALA_MAX_INTENTOS && Get_Lista()->num_peers + Num_Pendientes() < MAX_PEERS;
}

void Seguir_Sala()
{
    if (!is_Sala_Activa()) {
        num_destinos = 0;
        return;
    }
    const Tabla_Encontrados *tabla = Get_Encontrados();
    int grupo[MAX_ENCONTRADOS];
    Agrupar(tabla, grupo);
    gint64 ahora = g_get_monotonic_time();
    for (int i = 0; i < num_destinos; i++)
        destinos[i].visto = 0;

    for (int g = 0; g < tabla->num_encontrados; g++) {
        if (grupo[g] != g)
            continue;
        // The copy is called at its lowest address; it counts as connected at any of them.
        const char *ip = NULL;
        int conectado = Peer_Del_Grupo(tabla, grupo, g, NULL) >= 0;
        int ocupado = conectado;
        for (int i = g; i < tabla->num_encontrados; i++) {
            if (grupo[i] != g)
                continue;
            const char *otra = tabla->encontrados[i].ip;
            ocupado = ocupado || Pendiente_Con(otra);
            if (ip == NULL || Numero_Ip(otra) < Numero_Ip(ip))
                ip = otra;
        }
        Destino *d = Destino_De(ip, ahora);
        if (d == NULL)
            continue;
        d->visto = 1;
        if (ocupado) {
            if (conectado) {
                d->conectado = 1;
                d->espera_ms = SALA_ESPERA_INICIAL_MS;
            }
            continue;
        }
        if (d->conectado) {
            // The link dropped while the copy still announces: called again after the back-off.
            d->conectado = 0;
            d->desde = ahora;
            d->proximo = ahora + (gint64)d->espera_ms * 1000;
        }
        if (!Toca_Llamar(d, ahora) || !Cabe_Otra_Llamada())
            continue;
        Conectar_Peer_Fondo(d->ip);
        // Whatever comes of it, the next call to this address waits: a look-alike that fails the
        // key exchange is called a few times a minute at most.
        d->proximo = ahora + (gint64)d->espera_ms * 1000;
        d->espera_ms = MIN(d->espera_ms * 2, SALA_ESPERA_MAXIMA_MS);
    }

    // A copy that no longer announces is forgotten, and not called again.
    int j = 0;
    for (int i = 0; i < num_destinos; i++)
        if (destinos[i].visto)
            destinos[j++] = destinos[i];
    num_destinos = j;
}

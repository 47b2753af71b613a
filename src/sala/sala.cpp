// The room: found copies with this copy's key are called without a click, once each, with back-off.
#include "sala.hpp"

#include <glib.h>

#include <cstring>

#include "anuncio.hpp"
#include "capa_sockets.hpp"
#include "configuracion.hpp"
#include "descubrimiento.hpp"
#include "encontrados.hpp"
#include "enlace.hpp"
#include "establecimiento.hpp"
#include "net.hpp"
#include "util.hpp"

static void (*aviso_sin_enlace)(const char *nombre, const char *ip);

void Set_Aviso_Sin_Enlace(void (*aviso)(const char *nombre, const char *ip)) { aviso_sin_enlace = aviso; }

// What the room knows of one copy it may call, under the address it calls. Kept SALA_RECUERDO_MS
// after the copy stops announcing, so one that comes and goes is still called on its back-off.
struct Destino {
    char ip[TAM_IP_ENCONTRADO];
    int visto;          // still found in this pass
    gint64 ultima_vez;  // µs: when it was last found
    gint64 falta_desde; // µs: the first pass it was missing from, since it was last found; 0: none
    int conectado;      // connected at the last pass
    gint64 desde;       // µs: since when it has been found and not connected
    gint64 proximo;     // µs: no call before this
    int espera_ms;      // the back-off that the next call sets
    int llamadas;       // calls since `desde`
    int avisado;        // "No se pudo conectar" was said, and no link came since
    int enlazado;       // linked since it last came
    int apartado;       // closed by the user since it last came
    char ip_enlace[TAM_IP_ENCONTRADO];  // where the link the user closed came from, if elsewhere
};

// Room for the copies found now and as many that went.
constexpr int MAX_DESTINOS = 2 * MAX_ENCONTRADOS + SALA_MAX_OTROS_DESTINOS;
static Destino destinos[MAX_DESTINOS];
static int num_destinos;
static const char *(*otro_destino)(int i);
static int (*otro_fuera)(const char *ip);

void Set_Otros_Destinos(const char *(*destino)(int i), int (*fuera)(const char *ip))
{
    otro_destino = destino;
    otro_fuera = fuera;
}

// The i-th address of the others, NULL past the last (or the cap).
static const char *Otro_Destino(int i)
{
    return otro_destino != NULL && i < SALA_MAX_OTROS_DESTINOS ? otro_destino(i) : NULL;
}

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

// A connection set up with `ip` that would be a second one with a copy already connected: the same
// address and the same nick. Another program at the same address (a second copy of the same
// computer, connected by hand) gives another nick; a copy elsewhere that gives a member's nick is
// someone else, and never closes the member's link.
static int Buscar_Misma_Copia(const char *ip, const char *nombre)
{
    if (!is_Sala_Activa())
        return -1;  // joining off: connections are taken as they come, as ever
    // A peer that sent no nick is recorded under its address and tells nothing of which copy it is.
    if (strcmp(ip, nombre) == 0)
        return -1;
    Tabla_Peers *lista = Get_Lista();
    int encontrado = -1;
    for (int p = 0; p < lista->num_peers; p++)
        if (strcmp(lista->peers[p].ip, ip) == 0 && strcmp(lista->peers[p].nombre, nombre) == 0)
            encontrado = p;
    return encontrado;
}


static Destino *Buscar_Destino(const char *ip)
{
    for (int i = 0; i < num_destinos; i++)
        if (strcmp(destinos[i].ip, ip) == 0)
            return &destinos[i];
    return NULL;
}

// The record of `ip`, made when there is none. When the table is full, the copy that went longest
// ago makes room; the found ones are fewer than the table holds, so one has always gone.
static Destino *Destino_De(const char *ip, gint64 ahora)
{
    Destino *d = Buscar_Destino(ip);
    if (d != NULL)
        return d;
    if (num_destinos < MAX_DESTINOS) {
        d = &destinos[num_destinos++];
    } else {
        for (int i = 0; i < num_destinos; i++)
            if (!destinos[i].visto && (d == NULL || destinos[i].ultima_vez < d->ultima_vez))
                d = &destinos[i];
        if (d == NULL)
            return NULL;
    }
    memset(d, 0, sizeof *d);
    Copiar_Texto(d->ip, sizeof d->ip, ip);
    d->desde = d->proximo = d->ultima_vez = ahora;
    d->espera_ms = SALA_ESPERA_INICIAL_MS;
    return d;
}

// The calling address of the found copy that a peer record (or a contact's address) is; NULL when
// it is not a copy found now.
static const char *Ip_De_Llamada(const char *ip, const char *nombre)
{
    const Tabla_Encontrados *tabla = Get_Encontrados();
    int grupo[MAX_ENCONTRADOS];
    Agrupar(tabla, grupo);
    Peer peer = {};
    Copiar_Texto(peer.ip, sizeof peer.ip, ip);
    Copiar_Texto(peer.nombre, sizeof peer.nombre, nombre);
    for (int g = 0; g < tabla->num_encontrados; g++) {
        if (grupo[g] != g || !Es_Del_Grupo(tabla, grupo, g, &peer))
            continue;
        int menor = g;
        for (int i = g; i < tabla->num_encontrados; i++)
            if (grupo[i] == g && Numero_Ip(tabla->encontrados[i].ip) < Numero_Ip(tabla->encontrados[menor].ip))
                menor = i;
        return tabla->encontrados[menor].ip;
    }
    return NULL;
}

int Sala_Apartar(const char *ip, const char *nombre)
{
    const char *llamada = Ip_De_Llamada(ip, nombre);
    Destino *d = llamada != NULL ? Destino_De(llamada, g_get_monotonic_time()) : NULL;
    if (d == NULL)
        return 0;  // not a copy found: nothing here calls it
    d->apartado = 1;
    // A copy known here under another of its addresses calls back from the one it linked from.
    Copiar_Texto(d->ip_enlace, sizeof d->ip_enlace, ip);
    return 1;
}

// A copy the user closed calls in no more than the room calls it, while joining is on.
static int Admitir_Entrante(const char *ip)
{
    if (!is_Sala_Activa())
        return 1;
    if (otro_fuera != NULL && otro_fuera(ip))
        return 0;
    const char *llamada = Ip_De_Llamada(ip, ip);
    for (int i = 0; i < num_destinos; i++)
        if (destinos[i].apartado && (strcmp(destinos[i].ip, ip) == 0 || strcmp(destinos[i].ip_enlace, ip) == 0 ||
                                     (llamada != NULL && strcmp(destinos[i].ip, llamada) == 0)))
            return 0;
    return 1;
}

void Iniciar_Sala()
{
    Set_Buscar_Misma_Copia(Buscar_Misma_Copia);
    Set_Admitir_Entrante(Admitir_Entrante);
}

void Sala_Readmitir(const char *ip)
{
    const char *llamada = Ip_De_Llamada(ip, ip);
    for (int i = 0; i < num_destinos; i++)
        if (strcmp(destinos[i].ip, ip) == 0 || strcmp(destinos[i].ip_enlace, ip) == 0 ||
            (llamada != NULL && strcmp(destinos[i].ip, llamada) == 0))
            destinos[i].apartado = 0;
}

// 1 when `d` is this very copy, reached through another of its addresses. An address with no
// route from here is another copy, one that cannot be reached.
static int Es_Esta_Copia(const Destino *d)
{
    Direccion_IPv4 suya, mia;
    return Socket_Texto_A_Direccion(d->ip, PUERTO_ESCUCHA, &suya) && Socket_Origen_Hacia(&suya, &mia) &&
           mia.ip == suya.ip;
}

// Put out by the user: here, or among the members when it was linked before discovery found it.
static int Apartado(const Destino *d)
{
    return d->apartado || (otro_fuera != NULL && otro_fuera(d->ip));
}

// Whether this copy calls `d` now. Both ends follow one rule: the lower one calls at once; the
// higher only once the grace has passed with nothing arriving, in case it is seen but not seeing.
// Between found copies the lower is the one whose announced name sorts first: both ends know both
// names alike, where a host with two addresses may be known under either, and each end would take
// itself for the lower. A copy not announced yet has been found by nobody, so it waits its turn.
// Addresses learned elsewhere carry no name, and go by address (each as the other reaches it).
// Once the two were linked since it last came, the other sees this copy: a dropped link is called
// again by the lower one alone, so a copy whose user closed the link is not called back from this
// end.
static int Toca_Llamar(const Destino *d, const char *nombre, gint64 ahora)
{
    if (ahora < d->proximo || Apartado(d))
        return 0;
    Direccion_IPv4 suya, mia;
    if (!Socket_Texto_A_Direccion(d->ip, PUERTO_ESCUCHA, &suya) || !Socket_Origen_Hacia(&suya, &mia))
        return 0;
    if (mia.ip == suya.ip)
        return 0;  // this very copy, reached through another of its addresses
    int orden = nombre != NULL ? (*Get_Nombre_Anunciado() != '\0' ? strcmp(Get_Nombre_Anunciado(), nombre) : 1) : 0;
    int menor = orden != 0 ? orden < 0 : mia.ip < suya.ip;
    return menor || (!d->enlazado && ahora - d->desde >= (gint64)SALA_GRACIA_MS * 1000);
}

// Calls under way are bounded, and never more than the peer table still has room for.
static int Cabe_Otra_Llamada()
{
    // Calls taken from others have a budget of their own: a flood of them never stops the room.
    int llamadas = Num_Pendientes_Salientes();
    return llamadas < SALA_MAX_INTENTOS && Get_Lista()->num_peers + llamadas < MAX_PEERS;
}

// One pass over a copy the room may call, at `d` (NULL: no room to keep it): its state follows
// what it is now (`conectado`; `ocupado` when linked or being set up either way), and it is called
// when its turn has come. `nombre`: the name to say it under when it cannot be linked; NULL says
// nothing.
static void Seguir_Destino(Destino *d, int conectado, int ocupado, const char *nombre, gint64 ahora)
{
    if (d == NULL)
        return;
    if (d->falta_desde != 0 && ahora - d->falta_desde >= (gint64)SALA_AUSENCIA_MS * 1000) {
        // Back after it went (it restarted): it waits out the grace again and keeps its
        // back-off; what the user closed before it went is over. Gone means missing from the
        // passes for a while, never a main loop late to make its next pass.
        if (!d->conectado) {
            d->desde = ahora;
            d->llamadas = 0;
        }
        d->enlazado = d->apartado = 0;
    }
    d->visto = 1;
    d->ultima_vez = ahora;
    d->falta_desde = 0;
    if (ocupado) {
        if (conectado) {
            d->conectado = d->enlazado = 1;
            d->avisado = 0;
            d->espera_ms = SALA_ESPERA_INICIAL_MS;
        }
        return;
    }
    if (d->conectado) {
        // The link dropped while the copy still announces: called again after the back-off.
        d->conectado = 0;
        d->desde = ahora;
        d->llamadas = 0;
        d->proximo = ahora + (gint64)d->espera_ms * 1000;
    }
    // Found with this key and still not linked, though this end calls it or waits to be
    // called: the user is told once, not only stdout.txt, until a link comes. A copy this end
    // was linked with and leaves to the other end to call (see Toca_Llamar) is not waited for.
    if (nombre != NULL && !Apartado(d) && !d->avisado && (d->llamadas > 0 || !d->enlazado) &&
        ahora - d->desde >= (gint64)SALA_AVISO_MS * 1000 && !Es_Esta_Copia(d)) {
        if (aviso_sin_enlace)
            aviso_sin_enlace(nombre, d->ip);
        d->avisado = 1;
    }
    if (!Toca_Llamar(d, nombre, ahora) || !Cabe_Otra_Llamada())
        return;
    Conectar_Peer_Fondo(d->ip);
    d->llamadas++;
    // Whatever comes of it, the next call to this address waits: a look-alike that fails the
    // key exchange is called a few times a minute at most.
    d->proximo = ahora + (gint64)d->espera_ms * 1000;
    d->espera_ms = MIN(d->espera_ms * 2, SALA_ESPERA_MAXIMA_MS);
}

// Whether a record of the peer table is at `ip`.
static int Peer_En(const char *ip)
{
    Tabla_Peers *lista = Get_Lista();
    for (int p = 0; p < lista->num_peers; p++)
        if (strcmp(lista->peers[p].ip, ip) == 0)
            return 1;
    return 0;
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
    // Another key: links and choices made under the old one say nothing of the new room.
    static char llave[sizeof Get_Config()->llave];
    if (strcmp(llave, Get_Config()->llave) != 0) {
        g_strlcpy(llave, Get_Config()->llave, sizeof llave);
        for (int i = 0; i < num_destinos; i++)
            destinos[i].enlazado = destinos[i].apartado = 0;
    }
    // Found now, before any is made: a new record never takes the place of one found now.
    for (int g = 0; g < tabla->num_encontrados; g++) {
        Destino *d = Buscar_Destino(tabla->encontrados[g].ip);
        if (d != NULL)
            d->visto = 1;
    }
    for (int i = 0; const char *ip = Otro_Destino(i); i++) {
        Destino *d = Buscar_Destino(ip);
        if (d != NULL)
            d->visto = 1;
    }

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
        Seguir_Destino(Destino_De(ip, ahora), conectado, ocupado, tabla->encontrados[g].nombre, ahora);
    }

    // Addresses learned elsewhere, unless found here (called as such above).
    for (int i = 0; const char *ip = Otro_Destino(i); i++) {
        char nombre[TAM_CAMPO_CONTACTO];
        if (Busca_Encontrado_ip(ip, nombre) >= 0)
            continue;
        int conectado = Peer_En(ip);
        Seguir_Destino(Destino_De(ip, ahora), conectado, conectado || Pendiente_Con(ip), NULL, ahora);
    }

    // A copy that stopped announcing is not called; its back-off is kept a while, in case it comes
    // back, then it is forgotten.
    int j = 0;
    for (int i = 0; i < num_destinos; i++) {
        if (!destinos[i].visto) {
            destinos[i].conectado = 0;
            if (destinos[i].falta_desde == 0)
                destinos[i].falta_desde = ahora;
        }
        if (destinos[i].visto || ahora - destinos[i].ultima_vez < (gint64)SALA_RECUERDO_MS * 1000)
            destinos[j++] = destinos[i];
    }
    num_destinos = j;
}

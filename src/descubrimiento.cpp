// The Avahi client, this copy's entry group, the browser and the table of copies found. The
// client's callbacks run on the GTK main loop through avahi-glib's poll adapter; the only waits are
// the library's short D-Bus calls to the local daemon, never a network exchange.
#include "descubrimiento.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-glib/glib-watch.h>
#include <glib.h>

#include <cstdio>
#include <cstring>

#include "configuracion.hpp"
#include "util.hpp"

// A client that could not reach the system bus is tried again this often.
constexpr int REINTENTO_MS = 3000;

// One announcement the browser reported. A slot is held from the browser's "new" until its
// "remove", and is listed only once resolved and accepted.
enum Estado_Ranura { LIBRE, RESOLVIENDO, ENCONTRADA };

struct Ranura {
    Estado_Ranura estado;
    AvahiIfIndex interfaz;
    AvahiProtocol protocolo;
    char nombre[4 * MAX_ETIQUETA + 1];  // as the daemon reported it, for matching its "remove"
    AvahiServiceResolver *resolutor;
    unsigned orden;                     // when it was found, so the list keeps its order
    Encontrado datos;
};

static AvahiGLibPoll *poll_glib;
static AvahiClient *cliente;
static AvahiEntryGroup *grupo;
static AvahiServiceBrowser *navegador;
static guint reintento;          // pending source that recreates the client, 0 when none
static int activo;               // between Iniciar and Parar
static int sin_servicio;         // the unavailable line was printed for the current outage
static char nombre_base[MAX_ETIQUETA + 1];      // what the nick asks to announce
static char nombre_anunciado[MAX_ETIQUETA + 1]; // what is offered to the daemon (alternatives included)
static int anunciado;
static char huella[LONG_HUELLA + 1];

static Ranura ranuras[MAX_ENCONTRADOS];
static unsigned contador_orden;
static Tabla_Encontrados encontrados;
static unsigned cambios;

// ---- Parts that need no daemon ----

void Huella_Llave(const char *llave, char *area)
{
    gchar *hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, llave, -1);
    g_strlcpy(area, hex, LONG_HUELLA + 1);
    g_free(hex);
}

// Display form as names from the network are shown, cut at a character boundary to `tam` bytes.
static void Texto_Sin_Control(const char *texto, char *area, size_t tam)
{
    char *visible = Nombre_Visible(texto);
    Copiar_Texto(area, tam, visible);
    g_free(visible);
}

void Nombre_Para_Anuncio(const char *nombre, char *area)
{
    Texto_Sin_Control(nombre, area, MAX_ETIQUETA + 1);
    if (*area == '\0')
        g_strlcpy(area, "Parlox", MAX_ETIQUETA + 1);
}

int Leer_Anuncio(const char *nombre, AvahiStringList *txt, const char *propia, char *visible)
{
    int claves = 0, coincide = 0;
    for (AvahiStringList *r = txt; r != NULL; r = avahi_string_list_get_next(r)) {
        const char *texto = (const char *)avahi_string_list_get_text(r);
        size_t largo = avahi_string_list_get_size(r);
        if (largo < 2 || memcmp(texto, "k=", 2) != 0)
            continue;
        claves++;
        coincide = largo - 2 == (size_t)LONG_HUELLA && memcmp(texto + 2, propia, LONG_HUELLA) == 0;
    }
    // Two keys would let one announcement pass for two groups.
    if (claves != 1 || !coincide)
        return 0;
    Texto_Sin_Control(nombre, visible, TAM_CAMPO_CONTACTO);
    return 1;
}

int Direccion_Aceptable(const AvahiAddress *direccion)
{
    if (direccion->proto != AVAHI_PROTO_INET)
        return 0;
    guint32 ip = g_ntohl(direccion->data.ipv4.address);
    // Private and link-local addresses stay: those are what a LAN copy has.
    return ip != 0 && (ip >> 24) != 127 && (ip >> 28) != 0xE && ip != 0xFFFFFFFFu;
}

int Encontrados_Para_Agenda(Agenda *agenda, Tabla_Peers *peers, Encontrado *filas)
{
    int n = 0;
    Tabla_Encontrados *tabla = Get_Encontrados();
    for (int i = 0; i < tabla->num_encontrados; i++) {
        const Encontrado *e = &tabla->encontrados[i];
        int repetido = Busca_Contacto_ip(agenda, e->ip) >= 0;
        for (int p = 0; p < peers->num_peers && !repetido; p++)
            repetido = strcmp(peers->peers[p].ip, e->ip) == 0;
        for (int f = 0; f < n && !repetido; f++)
            repetido = strcmp(filas[f].ip, e->ip) == 0;
        if (!repetido)
            filas[n++] = *e;
    }
    return n;
}

int Busca_Encontrado_ip(const char *ip, char *nombre)
{
    for (int i = 0; i < encontrados.num_encontrados; i++)
        if (strcmp(encontrados.encontrados[i].ip, ip) == 0) {
            Copiar_Texto(nombre, TAM_CAMPO_CONTACTO, encontrados.encontrados[i].nombre);
            return i;
        }
    return -1;
}

// ---- The table ----

Tabla_Encontrados *Get_Encontrados() { return &encontrados; }

unsigned Get_Cambios_Encontrados() { return cambios; }

int is_Anunciado() { return anunciado; }

const char *Get_Nombre_Anunciado() { return anunciado ? nombre_anunciado : ""; }

// Rebuilds the public table from the slots, in the order the copies were found.
static void Publicar_Tabla()
{
    encontrados.num_encontrados = 0;
    // Slots are few: a selection by order over them is cheap and keeps no extra index.
    unsigned desde = 0;
    for (int n = 0; n < MAX_ENCONTRADOS; n++) {
        Ranura *siguiente = NULL;
        for (Ranura &r : ranuras)
            if (r.estado == ENCONTRADA && r.orden >= desde && (siguiente == NULL || r.orden < siguiente->orden))
                siguiente = &r;
        if (siguiente == NULL)
            break;
        encontrados.encontrados[encontrados.num_encontrados++] = siguiente->datos;
        desde = siguiente->orden + 1;
    }
    cambios++;
}

static void Liberar_Ranura(Ranura *r)
{
    if (r->resolutor != NULL)
        avahi_service_resolver_free(r->resolutor);
    r->resolutor = NULL;
    r->estado = LIBRE;
}

static void Vaciar_Tabla()
{
    int habia = encontrados.num_encontrados;
    for (Ranura &r : ranuras)
        Liberar_Ranura(&r);
    if (habia)
        Publicar_Tabla();
}

static Ranura *Buscar_Ranura(AvahiIfIndex interfaz, AvahiProtocol protocolo, const char *nombre)
{
    for (Ranura &r : ranuras)
        if (r.estado != LIBRE && r.interfaz == interfaz && r.protocolo == protocolo && strcmp(r.nombre, nombre) == 0)
            return &r;
    return NULL;
}

// ---- Browsing ----

static void Resuelto(AvahiServiceResolver *, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent evento,
                     const char *nombre, const char *, const char *, const char *, const AvahiAddress *direccion,
                     uint16_t, AvahiStringList *txt, AvahiLookupResultFlags, void *datos)
{
    Ranura *r = (Ranura *)datos;
    Encontrado e;
    if (evento == AVAHI_RESOLVER_FOUND && Direccion_Aceptable(direccion) &&
        Leer_Anuncio(nombre, txt, huella, e.nombre)) {
        avahi_address_snprint(e.ip, sizeof e.ip, direccion);
        avahi_service_resolver_free(r->resolutor);
        r->resolutor = NULL;
        r->datos = e;
        r->estado = ENCONTRADA;
        r->orden = contador_orden++;
        Publicar_Tabla();
        return;
    }
    // Another group, an unusable address or no answer: the slot goes back for others.
    Liberar_Ranura(r);
}

static void Visto(AvahiServiceBrowser *, AvahiIfIndex interfaz, AvahiProtocol protocolo, AvahiBrowserEvent evento,
                  const char *nombre, const char *tipo, const char *dominio, AvahiLookupResultFlags banderas, void *)
{
    if (evento == AVAHI_BROWSER_NEW) {
        if ((banderas & AVAHI_LOOKUP_RESULT_OUR_OWN) || Buscar_Ranura(interfaz, protocolo, nombre) != NULL)
            return;
        Ranura *libre = NULL;
        for (Ranura &r : ranuras)
            if (r.estado == LIBRE && libre == NULL)
                libre = &r;
        if (libre == NULL)
            return;  // full: the cap holds against a flood
        libre->resolutor = avahi_service_resolver_new(cliente, interfaz, protocolo, nombre, tipo, dominio,
                                                      AVAHI_PROTO_INET, (AvahiLookupFlags)0, Resuelto, libre);
        if (libre->resolutor == NULL)
            return;
        libre->estado = RESOLVIENDO;
        libre->interfaz = interfaz;
        libre->protocolo = protocolo;
        Copiar_Texto(libre->nombre, sizeof libre->nombre, nombre);
    } else if (evento == AVAHI_BROWSER_REMOVE) {
        Ranura *r = Buscar_Ranura(interfaz, protocolo, nombre);
        if (r == NULL)
            return;
        int listada = r->estado == ENCONTRADA;
        Liberar_Ranura(r);
        if (listada)
            Publicar_Tabla();
    }
}

// ---- Announcing ----

static void Anunciar();

// The next name Avahi proposes after a collision ("Ana" → "Ana #2").
static void Nombre_Alternativo()
{
    char *alternativo = avahi_alternative_service_name(nombre_anunciado);
    Copiar_Texto(nombre_anunciado, sizeof nombre_anunciado, alternativo);
    avahi_free(alternativo);
}

static void Estado_Grupo(AvahiEntryGroup *g, AvahiEntryGroupState estado, void *)
{
    if (g != grupo)
        return;
    if (estado == AVAHI_ENTRY_GROUP_ESTABLISHED) {
        anunciado = 1;
    } else if (estado == AVAHI_ENTRY_GROUP_COLLISION) {
        anunciado = 0;
        Nombre_Alternativo();
        Anunciar();
    } else if (estado == AVAHI_ENTRY_GROUP_FAILURE) {
        anunciado = 0;
        printf("Fallo anunciando en la red: %s\n", avahi_strerror(avahi_client_errno(cliente)));
    }
}

// (Re)registers the service under nombre_anunciado; walks alternative names on a local collision.
static void Anunciar()
{
    if (cliente == NULL || avahi_client_get_state(cliente) != AVAHI_CLIENT_S_RUNNING)
        return;
    if (grupo == NULL && (grupo = avahi_entry_group_new(cliente, Estado_Grupo, NULL)) == NULL)
        return;
    avahi_entry_group_reset(grupo);
    anunciado = 0;
    char clave[sizeof "k=" + LONG_HUELLA];
    g_snprintf(clave, sizeof clave, "k=%s", huella);
    for (int intento = 0; intento < 20; intento++) {
        int error = avahi_entry_group_add_service(grupo, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, (AvahiPublishFlags)0,
                                                  nombre_anunciado, TIPO_SERVICIO, NULL, NULL, PUERTO_ESCUCHA,
                                                  VERSION_ANUNCIO, clave, NULL);
        if (error == AVAHI_OK) {
            avahi_entry_group_commit(grupo);
            return;
        }
        if (error != AVAHI_ERR_COLLISION) {
            printf("Fallo anunciando en la red: %s\n", avahi_strerror(error));
            return;
        }
        Nombre_Alternativo();
    }
}

static void Retirar()
{
    if (grupo != NULL)
        avahi_entry_group_free(grupo);
    grupo = NULL;
    anunciado = 0;
}

// A copy that could not listen ("Invitado") browses but announces nothing.
static int Debe_Anunciar() { return is_Escuchando(); }

// ---- The client ----

static void Crear_Cliente();

static void Sin_Servicio()
{
    if (sin_servicio)
        return;
    sin_servicio = 1;
    printf("%s\n", AVISO_SIN_AVAHI);
    fflush(stdout);
}

// Drops everything the client owns; the client itself stays.
static void Soltar_Objetos()
{
    Retirar();
    if (navegador != NULL)
        avahi_service_browser_free(navegador);
    navegador = NULL;
    Vaciar_Tabla();
}

static gboolean Reintentar(gpointer)
{
    reintento = 0;
    if (activo)
        Crear_Cliente();
    return FALSE;
}

static void Programar_Reintento(int ms)
{
    if (reintento == 0)
        reintento = ms ? g_timeout_add(ms, Reintentar, NULL) : g_idle_add(Reintentar, NULL);
}

static void Estado_Cliente(AvahiClient *c, AvahiClientState estado, void *)
{
    // The first call comes from inside avahi_client_new, before `cliente` is set.
    cliente = c;
    switch (estado) {
    case AVAHI_CLIENT_S_RUNNING:
        sin_servicio = 0;
        if (navegador == NULL)
            navegador = avahi_service_browser_new(c, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, TIPO_SERVICIO, NULL,
                                                  (AvahiLookupFlags)0, Visto, NULL);
        if (Debe_Anunciar()) {
            Copiar_Texto(nombre_anunciado, sizeof nombre_anunciado, nombre_base);
            Anunciar();
        }
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being settled; the group registers again once it runs.
        if (grupo != NULL)
            avahi_entry_group_reset(grupo);
        anunciado = 0;
        break;
    case AVAHI_CLIENT_CONNECTING:
        Soltar_Objetos();
        Sin_Servicio();
        break;
    case AVAHI_CLIENT_FAILURE:
        // The daemon went away: the client is replaced from the main loop, not inside its own callback.
        Soltar_Objetos();
        Sin_Servicio();
        Programar_Reintento(0);
        break;
    }
}

static void Liberar_Cliente()
{
    Soltar_Objetos();
    if (cliente != NULL)
        avahi_client_free(cliente);
    cliente = NULL;
}

static void Crear_Cliente()
{
    Liberar_Cliente();
    if (poll_glib == NULL)
        poll_glib = avahi_glib_poll_new(NULL, G_PRIORITY_DEFAULT);
    int error;
    AvahiClient *c = avahi_client_new(avahi_glib_poll_get(poll_glib), AVAHI_CLIENT_NO_FAIL, Estado_Cliente, NULL,
                                      &error);
    if (c == NULL) {
        // No system bus at all: NO_FAIL cannot wait for one, so the client is tried again later.
        cliente = NULL;
        Sin_Servicio();
        Programar_Reintento(REINTENTO_MS);
        return;
    }
    cliente = c;
}

// ---- Operations ----

void Iniciar_Descubrimiento()
{
    if (activo || !Get_Config()->descubrir)
        return;
    activo = 1;
    Huella_Llave(Get_Config()->llave, huella);
    char nick[TAM_NOMBRE_USUARIO];
    Get_Nombre(nick);
    Nombre_Para_Anuncio(nick, nombre_base);
    Crear_Cliente();
}

void Parar_Descubrimiento()
{
    if (reintento != 0)
        g_source_remove(reintento);
    reintento = 0;
    Liberar_Cliente();
    activo = 0;
    sin_servicio = 0;
}

void Actualizar_Descubrimiento()
{
    if (!Get_Config()->descubrir) {
        Parar_Descubrimiento();
        return;
    }
    if (!activo) {
        Iniciar_Descubrimiento();
        return;
    }
    char nick[TAM_NOMBRE_USUARIO], nuevo[MAX_ETIQUETA + 1];
    Get_Nombre(nick);
    Nombre_Para_Anuncio(nick, nuevo);
    if (strcmp(nuevo, nombre_base) == 0)
        return;
    Copiar_Texto(nombre_base, sizeof nombre_base, nuevo);
    Copiar_Texto(nombre_anunciado, sizeof nombre_anunciado, nuevo);
    if (Debe_Anunciar())
        Anunciar();
}

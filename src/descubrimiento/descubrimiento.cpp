// Discovery speaks to the Avahi daemon from a thread of its own, the worker, which runs a
// GMainContext of its own with avahi-glib's poll adapter on it. Every call into the client library
// waits until the daemon or the system bus answers (up to 25 s, and without end while a stopped bus
// holds the authentication), so they are all made there and none on the GTK main loop.
//
// Who owns what:
// - the worker owns the Avahi client, the entry group, the browser, the resolvers and the slots
//   (the record `tr` below); only functions that run on its context touch them.
// - the main thread owns the public table, its change counter, the state of this copy's
//   announcement and the outage line in stdout.txt.
// Nothing else is shared. Requests go to the worker as Orden records, results come back as Aviso
// records; each is a copy, handed over as an idle source attached to the other side's context and
// freed there. Every result carries the run it belongs to: the main thread drops the results of a
// run it has stopped since, so stopping never waits for the worker.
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
#include "descubrimiento_pruebas.hpp"
#include "net.hpp"
#include "util.hpp"

// ---- Parts that need no daemon ----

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
    if (strlen(propia) != (size_t)LONG_HUELLA)
        return 0;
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

// A client that could not reach the daemon or the bus is made anew this often; the same round puts
// back a browser or an announcement that a stalled daemon let fail.
constexpr int REVISION_MS = 3000;
// A resolve that got no answer is asked again after this long, doubling each time up to the most.
constexpr int ESPERA_RESOLVER_MS = 2000;
constexpr int ESPERA_RESOLVER_MAX_MS = 60000;
// Browsing starts over this long after room appeared, when a copy was turned away for want of it.
constexpr int RENAVEGAR_MS = 1000;
// Names still being resolved are held apart from the found ones and capped on their own: an
// announcement with no usable answer never takes the place of a copy that has one. When they are
// all taken, a new name pushes out the one heard of longest ago, which has had its chance.
constexpr int MAX_SIN_RESOLVER = 32;
// Resolves that get no answer before a name is given up; it is not asked for again until its
// announcement goes (about 5 s each, the daemon's own wait, plus the waits between them).
constexpr int MAX_FALLOS_RESOLVER = 3;
// Names given up, remembered so a new browser does not start on them again; the oldest is
// forgotten first when more come.
constexpr int MAX_DESCARTADOS = 256;

// ---- Crossing between the threads ----

// Hands `datos` (g_malloc'd) to `funcion` on the loop of `contexto`, which frees it afterwards.
static void Encargar(GMainContext *contexto, GSourceFunc funcion, gpointer datos)
{
    GSource *fuente = g_idle_source_new();
    g_source_set_priority(fuente, G_PRIORITY_DEFAULT);
    g_source_set_callback(fuente, funcion, datos, g_free);
    g_source_attach(fuente, contexto);
    g_source_unref(fuente);
}

enum Tipo_Orden { ORDEN_INICIAR, ORDEN_PARAR, ORDEN_NOMBRE };

// From the main thread to the worker.
struct Orden {
    Tipo_Orden tipo;
    unsigned sesion;
    int anunciar;                        // a copy that could not listen announces nothing
    char huella[LONG_HUELLA + 1];
    char nombre[MAX_ETIQUETA + 1];
};

enum Tipo_Aviso { AVISO_TABLA, AVISO_ANUNCIO, AVISO_SIN_SERVICIO, AVISO_FALLO };

// From the worker to the main thread.
struct Aviso {
    Tipo_Aviso tipo;
    unsigned sesion;
    int anunciado;
    char texto[128];  // the announced name, or why announcing failed
    Tabla_Encontrados tabla;
};

static GMainContext *contexto_trabajador;  // made with the thread; both live as long as the process

// ---- The main thread's side ----

static int activo;               // between Iniciar and Parar
static unsigned sesion;          // grows at every start and stop: results of an older run are dropped
static char nombre_base[MAX_ETIQUETA + 1];  // what the nick asks to announce
static char huella_base[LONG_HUELLA + 1];    // the digest of the key this run announces and looks for
static int esperando_huella;  // started, its key still being derived: the worker told nothing yet
static Tabla_Encontrados encontrados;
static unsigned cambios;
static int anunciado;
static char nombre_anunciado[MAX_ETIQUETA + 1];

const Tabla_Encontrados *Get_Encontrados() { return &encontrados; }

unsigned Get_Cambios_Encontrados() { return cambios; }

int is_Anunciado() { return anunciado; }

const char *Get_Nombre_Anunciado() { return anunciado ? nombre_anunciado : ""; }

int Busca_Encontrado_ip(const char *ip, char *nombre)
{
    for (int i = encontrados.num_encontrados - 1; i >= 0; i--)
        if (strcmp(encontrados.encontrados[i].ip, ip) == 0) {
            Copiar_Texto(nombre, TAM_CAMPO_CONTACTO, encontrados.encontrados[i].nombre);
            return i;
        }
    return -1;
}

static gboolean Recibir_Aviso(gpointer datos)
{
    const Aviso *a = (const Aviso *)datos;
    if (!activo || a->sesion != sesion)
        return G_SOURCE_REMOVE;
    switch (a->tipo) {
    case AVISO_TABLA:
        encontrados = a->tabla;
        cambios++;
        break;
    case AVISO_ANUNCIO:
        anunciado = a->anunciado;
        Copiar_Texto(nombre_anunciado, sizeof nombre_anunciado, a->texto);
        break;
    case AVISO_SIN_SERVICIO:
        printf("%s\n", AVISO_SIN_AVAHI);
        fflush(stdout);
        break;
    case AVISO_FALLO:
        printf("Fallo anunciando en la red: %s\n", a->texto);
        fflush(stdout);
        break;
    }
    return G_SOURCE_REMOVE;
}

// ---- The worker ----

// One announcement the browser reported. A slot is held from the browser's "new" until its
// "remove", and is listed only once resolved and accepted. Until then it counts among the names
// being resolved (at most MAX_SIN_RESOLVER), after that among the found ones (MAX_ENCONTRADOS).
enum Estado_Ranura { LIBRE, RESOLVIENDO, ESPERANDO, ENCONTRADA };

struct Ranura {
    Estado_Ranura estado;
    AvahiIfIndex interfaz;
    AvahiProtocol protocolo;
    char nombre[4 * MAX_ETIQUETA + 1];  // as the daemon reported it, for matching its "remove"
    char dominio[4 * MAX_ETIQUETA + 1];
    AvahiServiceResolver *resolutor;    // while RESOLVIENDO
    GSource *reintento;                 // while ESPERANDO: the next resolve
    int espera_ms;                      // before the next resolve, should this one get no answer
    int visto;                          // reported by the browser in use
    int fallos;                         // resolves that got no answer
    unsigned llegada;                   // when the browser reported it, for pushing out the oldest
    unsigned orden;                     // when it was resolved, so the list keeps that order
    Encontrado datos;
};

// A name given up after MAX_FALLOS_RESOLVER resolves without an answer.
struct Descartado {
    AvahiIfIndex interfaz;
    AvahiProtocol protocolo;
    char nombre[4 * MAX_ETIQUETA + 1];
};

// Everything the worker owns. Only functions running on contexto_trabajador touch it.
static struct {
    unsigned sesion;
    int activo, anunciar;
    char huella[LONG_HUELLA + 1];
    char nombre_base[MAX_ETIQUETA + 1];
    char nombre_anunciado[MAX_ETIQUETA + 1];  // what is offered to the daemon (alternatives included)
    AvahiGLibPoll *poll;
    AvahiClient *cliente;
    AvahiEntryGroup *grupo;
    int anunciado;
    int anuncio_pendiente;   // the last registration did not get through: the revision tries again
    int fallo_dicho;         // the failure line was sent since the announcement last held
    int sin_servicio;        // the unavailable line was sent for the current outage
    AvahiServiceBrowser *navegador;
    int perdidos;            // a copy was turned away for want of room since this browser began
    GSource *revision, *recrear, *renavegar, *publicar;
    Ranura ranuras[MAX_ENCONTRADOS + MAX_SIN_RESOLVER];
    unsigned contador_orden, contador_llegada;
    Descartado descartados[MAX_DESCARTADOS];
    int num_descartados, siguiente_descartado;  // the next one written over once the list is full
} tr;

static Aviso *Nuevo_Aviso(Tipo_Aviso tipo)
{
    Aviso *a = g_new0(Aviso, 1);
    a->tipo = tipo;
    a->sesion = tr.sesion;
    return a;
}

static void Avisar(Aviso *a) { Encargar(g_main_context_default(), Recibir_Aviso, a); }

// A one-shot source on the worker's loop, kept in *fuente until it fires or is taken off. Its
// function starts with Soltar(fuente).
static void Programar(GSource **fuente, int ms, GSourceFunc funcion, gpointer datos)
{
    if (*fuente != NULL)
        return;
    *fuente = ms ? g_timeout_source_new(ms) : g_idle_source_new();
    g_source_set_callback(*fuente, funcion, datos, NULL);
    g_source_attach(*fuente, contexto_trabajador);
}

static void Soltar(GSource **fuente)
{
    g_source_unref(*fuente);
    *fuente = NULL;
}

static void Quitar(GSource **fuente)
{
    if (*fuente == NULL)
        return;
    g_source_destroy(*fuente);
    Soltar(fuente);
}

// -- The table --

// Sends the main thread the listed slots in the order they were resolved.
static gboolean Publicar(gpointer)
{
    Soltar(&tr.publicar);
    Aviso *a = Nuevo_Aviso(AVISO_TABLA);
    // Slots are few: a selection by order over them is cheap and keeps no extra index.
    unsigned desde = 0;
    for (int n = 0; n < MAX_ENCONTRADOS; n++) {
        Ranura *siguiente = NULL;
        for (Ranura &r : tr.ranuras)
            if (r.estado == ENCONTRADA && r.orden >= desde && (siguiente == NULL || r.orden < siguiente->orden))
                siguiente = &r;
        if (siguiente == NULL)
            break;
        a->tabla.encontrados[a->tabla.num_encontrados++] = siguiente->datos;
        desde = siguiente->orden + 1;
    }
    Avisar(a);
    return G_SOURCE_REMOVE;
}

// Changes that come together (a burst of answers) go over as one table.
static void Tabla_Cambiada() { Programar(&tr.publicar, 0, Publicar, NULL); }

static gboolean Renavegar(gpointer);

// Frees a slot. The browser reports a name as new only once: when one was turned away for want of
// room, a new browser is started a little later so that it is heard of again.
static void Liberar_Ranura(Ranura *r)
{
    if (r->resolutor != NULL)
        avahi_service_resolver_free(r->resolutor);
    r->resolutor = NULL;
    Quitar(&r->reintento);
    if (r->estado == ENCONTRADA)
        Tabla_Cambiada();
    r->estado = LIBRE;
    if (tr.perdidos && tr.navegador != NULL)
        Programar(&tr.renavegar, RENAVEGAR_MS, Renavegar, NULL);
}

static Ranura *Buscar_Ranura(AvahiIfIndex interfaz, AvahiProtocol protocolo, const char *nombre)
{
    for (Ranura &r : tr.ranuras)
        if (r.estado != LIBRE && r.interfaz == interfaz && r.protocolo == protocolo && strcmp(r.nombre, nombre) == 0)
            return &r;
    return NULL;
}

static int Contar(int encontradas)
{
    int n = 0;
    for (const Ranura &r : tr.ranuras)
        n += r.estado != LIBRE && (r.estado == ENCONTRADA) == (encontradas != 0);
    return n;
}

// -- Names given up --

static int Buscar_Descartado(AvahiIfIndex interfaz, AvahiProtocol protocolo, const char *nombre)
{
    for (int i = 0; i < tr.num_descartados; i++) {
        const Descartado &d = tr.descartados[i];
        if (d.interfaz == interfaz && d.protocolo == protocolo && strcmp(d.nombre, nombre) == 0)
            return i;
    }
    return -1;
}

static void Descartar(const Ranura *r)
{
    Descartado *d;
    if (tr.num_descartados < MAX_DESCARTADOS) {
        d = &tr.descartados[tr.num_descartados++];
    } else {
        d = &tr.descartados[tr.siguiente_descartado];
        tr.siguiente_descartado = (tr.siguiente_descartado + 1) % MAX_DESCARTADOS;
    }
    d->interfaz = r->interfaz;
    d->protocolo = r->protocolo;
    Copiar_Texto(d->nombre, sizeof d->nombre, r->nombre);
}

// Its announcement went: should it come again, it is a new one and gets its chances.
static void Olvidar_Descartado(int i)
{
    tr.descartados[i] = tr.descartados[--tr.num_descartados];
    if (tr.siguiente_descartado >= tr.num_descartados)
        tr.siguiente_descartado = 0;
}

// -- Browsing --

static void Resolver(Ranura *r);

static gboolean Reintentar_Resolver(gpointer datos)
{
    Ranura *r = (Ranura *)datos;
    Soltar(&r->reintento);
    Resolver(r);
    return G_SOURCE_REMOVE;
}

static void Resuelto(AvahiServiceResolver *, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent evento,
                     const char *nombre, const char *, const char *, const char *, const AvahiAddress *direccion,
                     uint16_t, AvahiStringList *txt, AvahiLookupResultFlags, void *datos)
{
    Ranura *r = (Ranura *)datos;
    if (evento == AVAHI_RESOLVER_FOUND) {
        Encontrado e = {};
        if (!Direccion_Aceptable(direccion) || !Leer_Anuncio(nombre, txt, tr.huella, e.nombre)) {
            // Another group or an unusable address: the slot goes back for others.
            Liberar_Ranura(r);
            return;
        }
        if (Contar(1) >= MAX_ENCONTRADOS) {
            // Full: the cap holds against a flood, and this name is asked for again once one goes.
            tr.perdidos = 1;
            Liberar_Ranura(r);
            return;
        }
        avahi_address_snprint(e.ip, sizeof e.ip, direccion);
        avahi_service_resolver_free(r->resolutor);
        r->resolutor = NULL;
        r->estado = ENCONTRADA;
        r->orden = tr.contador_orden++;
        r->datos = e;
        Tabla_Cambiada();
        // One fewer being resolved: names pushed out or turned away are heard of again.
        if (tr.perdidos && tr.navegador != NULL)
            Programar(&tr.renavegar, RENAVEGAR_MS, Renavegar, NULL);
        return;
    }
    // No answer (an address record that comes late, a daemon that was busy): asked again later, a
    // few times.
    avahi_service_resolver_free(r->resolutor);
    r->resolutor = NULL;
    if (++r->fallos >= MAX_FALLOS_RESOLVER) {
        Descartar(r);
        Liberar_Ranura(r);
        return;
    }
    Resolver(r);
}

// Starts a resolve, or when the last one got no answer, waits before it (with back-off).
static void Resolver(Ranura *r)
{
    if (r->estado == RESOLVIENDO) {
        r->estado = ESPERANDO;
        Programar(&r->reintento, r->espera_ms, Reintentar_Resolver, r);
        r->espera_ms = MIN(2 * r->espera_ms, ESPERA_RESOLVER_MAX_MS);
        return;
    }
    r->estado = RESOLVIENDO;
    r->resolutor = avahi_service_resolver_new(tr.cliente, r->interfaz, r->protocolo, r->nombre, TIPO_SERVICIO,
                                              r->dominio, AVAHI_PROTO_INET, (AvahiLookupFlags)0, Resuelto, r);
    if (r->resolutor == NULL)
        Resolver(r);
}

// A slot for a name the browser reported: a free one while fewer than MAX_SIN_RESOLVER names are
// being resolved, else the one of them heard of longest ago, which is pushed out.
static Ranura *Ranura_Para_Resolver()
{
    Ranura *libre = NULL, *vieja = NULL;
    int resolviendo = 0;
    for (Ranura &r : tr.ranuras) {
        if (r.estado == LIBRE) {
            libre = libre != NULL ? libre : &r;
        } else if (r.estado != ENCONTRADA) {
            resolviendo++;
            if (vieja == NULL || r.llegada < vieja->llegada)
                vieja = &r;
        }
    }
    if (resolviendo < MAX_SIN_RESOLVER)
        return libre;
    // Pushed out, not given up: it is heard of again from a later browser.
    tr.perdidos = 1;
    if (vieja->resolutor != NULL)
        avahi_service_resolver_free(vieja->resolutor);
    vieja->resolutor = NULL;
    Quitar(&vieja->reintento);
    vieja->estado = LIBRE;
    return vieja;
}

static void Visto(AvahiServiceBrowser *, AvahiIfIndex interfaz, AvahiProtocol protocolo, AvahiBrowserEvent evento,
                  const char *nombre, const char *, const char *dominio, AvahiLookupResultFlags banderas, void *)
{
    if (evento == AVAHI_BROWSER_NEW) {
        if (banderas & AVAHI_LOOKUP_RESULT_OUR_OWN)
            return;
        Ranura *r = Buscar_Ranura(interfaz, protocolo, nombre);
        if (r != NULL) {
            r->visto = 1;
            return;
        }
        if (Buscar_Descartado(interfaz, protocolo, nombre) >= 0)
            return;
        r = Ranura_Para_Resolver();
        r->interfaz = interfaz;
        r->protocolo = protocolo;
        Copiar_Texto(r->nombre, sizeof r->nombre, nombre);
        Copiar_Texto(r->dominio, sizeof r->dominio, dominio);
        r->espera_ms = ESPERA_RESOLVER_MS;
        r->fallos = 0;
        r->visto = 1;
        r->llegada = tr.contador_llegada++;
        Resolver(r);
    } else if (evento == AVAHI_BROWSER_REMOVE) {
        Ranura *r = Buscar_Ranura(interfaz, protocolo, nombre);
        if (r != NULL)
            Liberar_Ranura(r);
        int d = Buscar_Descartado(interfaz, protocolo, nombre);
        if (d >= 0)
            Olvidar_Descartado(d);
    } else if (evento == AVAHI_BROWSER_ALL_FOR_NOW) {
        // After browsing started over: what the new browser did not report has gone meanwhile.
        for (Ranura &r : tr.ranuras)
            if (r.estado != LIBRE && !r.visto)
                Liberar_Ranura(&r);
    } else if (evento == AVAHI_BROWSER_FAILURE) {
        avahi_service_browser_free(tr.navegador);
        tr.navegador = NULL;  // the revision browses again
    }
}

static void Navegar()
{
    if (tr.navegador != NULL || tr.cliente == NULL || avahi_client_get_state(tr.cliente) != AVAHI_CLIENT_S_RUNNING)
        return;
    for (Ranura &r : tr.ranuras)
        r.visto = 0;
    tr.perdidos = 0;
    tr.navegador = avahi_service_browser_new(tr.cliente, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, TIPO_SERVICIO, NULL,
                                             (AvahiLookupFlags)0, Visto, NULL);
}

static gboolean Renavegar(gpointer)
{
    Soltar(&tr.renavegar);
    if (tr.navegador != NULL)
        avahi_service_browser_free(tr.navegador);
    tr.navegador = NULL;
    Navegar();
    return G_SOURCE_REMOVE;
}

// -- Announcing --

static void Poner_Anunciado(int valor)
{
    if (valor == 0 && tr.anunciado == 0)
        return;
    tr.anunciado = valor;
    Aviso *a = Nuevo_Aviso(AVISO_ANUNCIO);
    a->anunciado = valor;
    Copiar_Texto(a->texto, sizeof a->texto, tr.nombre_anunciado);
    Avisar(a);
}

// Said once until the announcement holds again: a stalled daemon fails every retry the same way.
static void Decir_Fallo(const char *porque)
{
    if (tr.fallo_dicho)
        return;
    tr.fallo_dicho = 1;
    Aviso *a = Nuevo_Aviso(AVISO_FALLO);
    Copiar_Texto(a->texto, sizeof a->texto, porque);
    Avisar(a);
}

static void Anunciar();

// The next name Avahi proposes after a collision ("Ana" → "Ana #2").
static void Nombre_Alternativo()
{
    char *alternativo = avahi_alternative_service_name(tr.nombre_anunciado);
    Copiar_Texto(tr.nombre_anunciado, sizeof tr.nombre_anunciado, alternativo);
    avahi_free(alternativo);
}

static void Estado_Grupo(AvahiEntryGroup *g, AvahiEntryGroupState estado, void *)
{
    if (g != tr.grupo)
        return;
    if (estado == AVAHI_ENTRY_GROUP_ESTABLISHED) {
        tr.fallo_dicho = 0;
        Poner_Anunciado(1);
    } else if (estado == AVAHI_ENTRY_GROUP_COLLISION) {
        Poner_Anunciado(0);
        Nombre_Alternativo();
        Anunciar();
    } else if (estado == AVAHI_ENTRY_GROUP_FAILURE) {
        Poner_Anunciado(0);
        tr.anuncio_pendiente = 1;
        Decir_Fallo(avahi_strerror(avahi_client_errno(tr.cliente)));
    }
}

// (Re)registers the service under nombre_anunciado; walks alternative names on a local collision.
static void Anunciar()
{
    if (!tr.anunciar || tr.huella[0] == '\0' || tr.cliente == NULL ||
        avahi_client_get_state(tr.cliente) != AVAHI_CLIENT_S_RUNNING)
        return;
    tr.anuncio_pendiente = 1;
    if (tr.grupo == NULL && (tr.grupo = avahi_entry_group_new(tr.cliente, Estado_Grupo, NULL)) == NULL)
        return;
    avahi_entry_group_reset(tr.grupo);
    Poner_Anunciado(0);
    char clave[sizeof "k=" + LONG_HUELLA];
    g_snprintf(clave, sizeof clave, "k=%s", tr.huella);
    for (int intento = 0; intento < 20; intento++) {
        int error = avahi_entry_group_add_service(tr.grupo, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, (AvahiPublishFlags)0,
                                                  tr.nombre_anunciado, TIPO_SERVICIO, NULL, NULL, PUERTO_ESCUCHA,
                                                  VERSION_ANUNCIO, clave, NULL);
        if (error == AVAHI_OK)
            error = avahi_entry_group_commit(tr.grupo);
        if (error == AVAHI_OK) {
            tr.anuncio_pendiente = 0;
            return;
        }
        if (error != AVAHI_ERR_COLLISION) {
            Decir_Fallo(avahi_strerror(error));
            return;
        }
        Nombre_Alternativo();
    }
}

// -- The client --

static void Sin_Servicio()
{
    if (tr.sin_servicio)
        return;
    tr.sin_servicio = 1;
    Avisar(Nuevo_Aviso(AVISO_SIN_SERVICIO));
}

// Drops everything the client owns; the client itself stays.
static void Soltar_Objetos()
{
    if (tr.grupo != NULL)
        avahi_entry_group_free(tr.grupo);
    tr.grupo = NULL;
    Poner_Anunciado(0);
    if (tr.navegador != NULL)
        avahi_service_browser_free(tr.navegador);
    tr.navegador = NULL;
    tr.perdidos = 0;
    Quitar(&tr.renavegar);
    for (Ranura &r : tr.ranuras)
        Liberar_Ranura(&r);
    tr.num_descartados = tr.siguiente_descartado = 0;
}

static void Crear_Cliente();

static gboolean Recrear(gpointer)
{
    Soltar(&tr.recrear);
    Crear_Cliente();
    return G_SOURCE_REMOVE;
}

static void Estado_Cliente(AvahiClient *c, AvahiClientState estado, void *)
{
    // The first call comes from inside avahi_client_new, before `cliente` is set.
    tr.cliente = c;
    switch (estado) {
    case AVAHI_CLIENT_S_RUNNING:
        tr.sin_servicio = 0;
        Navegar();
        Copiar_Texto(tr.nombre_anunciado, sizeof tr.nombre_anunciado, tr.nombre_base);
        Anunciar();
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being settled; the group registers again once it runs.
        if (tr.grupo != NULL)
            avahi_entry_group_reset(tr.grupo);
        Poner_Anunciado(0);
        break;
    case AVAHI_CLIENT_CONNECTING:
        Soltar_Objetos();
        Sin_Servicio();
        break;
    case AVAHI_CLIENT_FAILURE:
        // The daemon went away: the client is replaced from the loop, not inside its own callback.
        Soltar_Objetos();
        Sin_Servicio();
        Programar(&tr.recrear, 0, Recrear, NULL);
        break;
    }
}

static void Liberar_Cliente()
{
    Soltar_Objetos();
    Quitar(&tr.recrear);
    if (tr.cliente != NULL)
        avahi_client_free(tr.cliente);
    tr.cliente = NULL;
}

static void Crear_Cliente()
{
    Liberar_Cliente();
    if (tr.poll == NULL)
        tr.poll = avahi_glib_poll_new(contexto_trabajador, G_PRIORITY_DEFAULT);
    int error;
    AvahiClient *c = avahi_client_new(avahi_glib_poll_get(tr.poll), AVAHI_CLIENT_NO_FAIL, Estado_Cliente, NULL,
                                      &error);
    tr.cliente = c;
    if (c == NULL)
        Sin_Servicio();  // no system bus at all: NO_FAIL cannot wait for one; the revision tries again
}

// Every REVISION_MS while running: whatever a missing bus or a stalled daemon left undone is done.
static gboolean Revisar(gpointer)
{
    AvahiClientState estado = tr.cliente != NULL ? avahi_client_get_state(tr.cliente) : AVAHI_CLIENT_FAILURE;
    if (estado == AVAHI_CLIENT_FAILURE || estado == AVAHI_CLIENT_CONNECTING) {
        // A client that connected while the daemon stood still waits in CONNECTING for a daemon
        // that never announces itself again: only a new client finds it.
        Crear_Cliente();
    } else if (estado == AVAHI_CLIENT_S_RUNNING) {
        Navegar();
        if (tr.anuncio_pendiente)
            Anunciar();
    }
    return G_SOURCE_CONTINUE;
}

static gboolean Cumplir_Orden(gpointer datos)
{
    const Orden *o = (const Orden *)datos;
    switch (o->tipo) {
    case ORDEN_INICIAR:
        tr.sesion = o->sesion;
        tr.activo = 1;
        tr.anunciar = o->anunciar;
        tr.anunciado = 0;
        tr.anuncio_pendiente = 0;
        tr.fallo_dicho = 0;
        tr.sin_servicio = 0;
        Copiar_Texto(tr.huella, sizeof tr.huella, o->huella);
        Copiar_Texto(tr.nombre_base, sizeof tr.nombre_base, o->nombre);
        Copiar_Texto(tr.nombre_anunciado, sizeof tr.nombre_anunciado, o->nombre);
        Crear_Cliente();
        if (tr.revision == NULL) {
            tr.revision = g_timeout_source_new(REVISION_MS);
            g_source_set_callback(tr.revision, Revisar, NULL, NULL);
            g_source_attach(tr.revision, contexto_trabajador);
        }
        break;
    case ORDEN_PARAR:
        Quitar(&tr.revision);
        Liberar_Cliente();
        tr.activo = 0;
        break;
    case ORDEN_NOMBRE:
        if (!tr.activo)
            break;
        Copiar_Texto(tr.nombre_base, sizeof tr.nombre_base, o->nombre);
        Copiar_Texto(tr.nombre_anunciado, sizeof tr.nombre_anunciado, o->nombre);
        Anunciar();
        break;
    }
    return G_SOURCE_REMOVE;
}

static gpointer Trabajar(gpointer)
{
    g_main_context_push_thread_default(contexto_trabajador);
    GMainLoop *bucle = g_main_loop_new(contexto_trabajador, FALSE);
    g_main_loop_run(bucle);  // for the life of the process: a hung daemon may hold it, never the window
    return NULL;
}

// ---- Operations (main thread) ----

static void Ordenar(Tipo_Orden tipo)
{
    if (contexto_trabajador == NULL) {
        contexto_trabajador = g_main_context_new();
        g_thread_unref(g_thread_new("descubrimiento", Trabajar, NULL));
    }
    Orden *o = g_new0(Orden, 1);
    o->tipo = tipo;
    o->sesion = sesion;
    o->anunciar = is_Escuchando();
    Copiar_Texto(o->huella, sizeof o->huella, huella_base);
    Copiar_Texto(o->nombre, sizeof o->nombre, nombre_base);
    Encargar(contexto_trabajador, Cumplir_Orden, o);
}

// A run announces and looks for the key's digest alone, so the worker starts it once the key is
// derived; called again each time a derivation ends.
static void Empezar_Con_Huella()
{
    if (!activo || !esperando_huella || !Derivacion_Huella(Get_Config()->llave, huella_base))
        return;
    esperando_huella = 0;
    Ordenar(ORDEN_INICIAR);
}

void Iniciar_Descubrimiento()
{
    if (activo || !Get_Config()->descubrir)
        return;
    activo = 1;
    sesion++;
    char nick[TAM_NOMBRE_USUARIO];
    Get_Nombre(nick);
    Nombre_Para_Anuncio(nick, nombre_base);
    huella_base[0] = '\0';
    esperando_huella = 1;
    Derivacion_Al_Terminar(Empezar_Con_Huella);
    Derivacion_Empezar(Get_Config()->llave);
    Empezar_Con_Huella();
}

void Parar_Descubrimiento()
{
    if (activo)
        Ordenar(ORDEN_PARAR);
    activo = 0;
    esperando_huella = 0;
    sesion++;
    anunciado = 0;
    if (encontrados.num_encontrados != 0) {
        encontrados.num_encontrados = 0;
        cambios++;
    }
}

void Actualizar_Descubrimiento()
{
    if (!Get_Config()->descubrir) {
        Parar_Descubrimiento();
        return;
    }
    // "" while the key in use is being derived.
    char huella[LONG_HUELLA + 1] = "";
    Derivacion_Huella(Get_Config()->llave, huella);
    // Another key: what was found and announced under the old digest goes, and a run under the
    // new one starts.
    if (activo && strcmp(huella, huella_base) != 0)
        Parar_Descubrimiento();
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
    Ordenar(ORDEN_NOMBRE);
}

int Encontrados_Para_Agenda(Agenda *agenda, Tabla_Peers *peers, const Tabla_Encontrados *tabla, Encontrado *filas)
{
    int n = 0;
    for (int i = 0; i < tabla->num_encontrados; i++) {
        const Encontrado *e = &tabla->encontrados[i];
        int repetido = Busca_Contacto_ip(agenda, e->ip) >= 0;
        for (int p = 0; p < peers->num_peers && !repetido; p++)
            repetido = strcmp(peers->peers[p].ip, e->ip) == 0;
        // The table is in the order of resolution: a later row for this address is the newer.
        for (int j = i + 1; j < tabla->num_encontrados && !repetido; j++)
            repetido = strcmp(tabla->encontrados[j].ip, e->ip) == 0;
        if (!repetido)
            filas[n++] = *e;
    }
    return n;
}

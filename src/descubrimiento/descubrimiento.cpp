// Discovery speaks to the Avahi daemon from a thread of its own, the worker (trabajador.cpp), which
// runs a GMainContext of its own with avahi-glib's poll adapter on it. Every call into the client
// library waits until the daemon or the system bus answers (up to 25 s, and without end while a
// stopped bus holds the authentication), so they are all made there and none on the GTK main loop.
//
// Who owns what:
// - the worker owns the Avahi client, the entry group, the browser, the resolvers and the slots
//   (its record, trabajador_interno.hpp); only functions that run on its context touch them: the
//   client and this copy's announcement here, the browsing in navegacion.cpp.
// - the main thread owns the public table (encontrados.cpp), its change counter, the state of this
//   copy's announcement and the outage line in stdout.txt.
// Nothing else is shared. Requests go to the worker as Orden records, results come back as Aviso
// records; each is a copy, handed over as an idle source attached to the other side's context and
// freed there. Every result carries the run it belongs to: the main thread drops the results of a
// run it has stopped since, so stopping never waits for the worker.
#include "descubrimiento.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-glib/glib-watch.h>
#include <glib.h>

#include <cstdio>
#include <cstring>

#include "anuncio.hpp"
#include "configuracion.hpp"
#include "derivacion.hpp"
#include "descubrimiento_pruebas.hpp"
#include "encontrados.hpp"
#include "navegacion.hpp"
#include "net.hpp"
#include "trabajador.hpp"
#include "trabajador_interno.hpp"
#include "util.hpp"

// A client that could not reach the daemon or the bus is made anew this often; the same round puts
// back a browser or an announcement that a stalled daemon let fail.
constexpr int REVISION_MS = 3000;

enum Tipo_Orden { ORDEN_INICIAR, ORDEN_PARAR, ORDEN_NOMBRE };

// From the main thread to the worker.
struct Orden {
    Tipo_Orden tipo;
    unsigned sesion;
    int anunciar;                        // a copy that could not listen announces nothing
    char huella[LONG_HUELLA + 1];
    char nombre[MAX_ETIQUETA + 1];
};

// ---- The main thread's side ----

static int activo;               // between Iniciar and Parar
static unsigned sesion;          // grows at every start and stop: results of an older run are dropped
static char nombre_base[MAX_ETIQUETA + 1];  // what the nick asks to announce
static char huella_base[LONG_HUELLA + 1];    // the digest of the key this run announces and looks for
static int esperando_huella;  // started, its key still being derived: the worker told nothing yet
static int anunciado;
static char nombre_anunciado[MAX_ETIQUETA + 1];

int is_Anunciado() { return anunciado; }

const char *Get_Nombre_Anunciado() { return anunciado ? nombre_anunciado : ""; }

static gboolean Recibir_Aviso(gpointer datos)
{
    const Aviso *a = (const Aviso *)datos;
    if (!activo || a->sesion != sesion)
        return G_SOURCE_REMOVE;
    switch (a->tipo) {
    case AVISO_TABLA:
        Poner_Encontrados(&a->tabla);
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

// The worker's record (trabajador_interno.hpp), under the name the functions here use.
static Trabajo &tr = *Get_Trabajo();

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
        tr.poll = avahi_glib_poll_new(Contexto_Trabajador(), G_PRIORITY_DEFAULT);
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
            g_source_attach(tr.revision, Contexto_Trabajador());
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

// ---- Operations (main thread) ----

static void Ordenar(Tipo_Orden tipo)
{
    Arrancar_Trabajador(Recibir_Aviso);
    Orden *o = g_new0(Orden, 1);
    o->tipo = tipo;
    o->sesion = sesion;
    o->anunciar = is_Escuchando();
    Copiar_Texto(o->huella, sizeof o->huella, huella_base);
    Copiar_Texto(o->nombre, sizeof o->nombre, nombre_base);
    Encargar(Contexto_Trabajador(), Cumplir_Orden, o);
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
    Vaciar_Encontrados();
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


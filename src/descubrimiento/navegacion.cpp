// Browsing and resolving on the worker: the slots of the worker's record, the names given up, and the
// table sent to the main thread.
#include "navegacion.hpp"

#include <cstring>

#include "anuncio.hpp"
#include "capa_sockets.hpp"
#include "encontrados.hpp"
#include "trabajador.hpp"
#include "trabajador_interno.hpp"
#include "util.hpp"

// A resolve that got no answer is asked again after this long, doubling each time up to the most.
constexpr int ESPERA_RESOLVER_MS = 2000;
constexpr int ESPERA_RESOLVER_MAX_MS = 60000;
// Browsing starts over this long after room appeared, when a copy was turned away for want of it.
constexpr int RENAVEGAR_MS = 1000;
// Resolves that get no answer before a name is given up; it is not asked for again until its
// announcement goes (about 5 s each, the daemon's own wait, plus the waits between them).
constexpr int MAX_FALLOS_RESOLVER = 3;

// The worker's record (trabajador_interno.hpp), under the name the functions here use.
static Trabajo &tr = *Get_Trabajo();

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

void Liberar_Ranura(Ranura *r)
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
        // This copy's own announcement from before discovery started again (a nick or key
        // changed) is still in the daemon's cache for a while, and no longer marked as its own.
        if (Socket_Direccion_Propia(e.ip)) {
            Liberar_Ranura(r);
            return;
        }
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

void Navegar()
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

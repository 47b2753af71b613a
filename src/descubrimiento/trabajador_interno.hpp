// What discovery's pieces on the worker share (trabajador.cpp, navegacion.cpp, descubrimiento.cpp):
// the record of everything the worker owns, with the slots of the copies the browser reported.
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-glib/glib-watch.h>

#include "anuncio.hpp"
#include "derivacion.hpp"
#include "encontrados.hpp"

// Names still being resolved are held apart from the found ones and capped on their own: an
// announcement with no usable answer never takes the place of a copy that has one. When they are
// all taken, a new name pushes out the one heard of longest ago, which has had its chance.
constexpr int MAX_SIN_RESOLVER = 32;
// Names given up, remembered so a new browser does not start on them again; the oldest is
// forgotten first when more come.
constexpr int MAX_DESCARTADOS = 256;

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

// Everything the worker owns. Only functions running on the worker's context touch it.
struct Trabajo {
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
};

// The worker's one record; each piece binds it once, as `tr`.
Trabajo *Get_Trabajo();

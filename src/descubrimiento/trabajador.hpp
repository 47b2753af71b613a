// Discovery's worker: the thread that speaks to the Avahi daemon, the one-shot sources on its loop,
// and the results it hands to the main loop. Every call into the client library waits until the
// daemon or the system bus answers, so all are made on the worker, none on the GTK main loop. What
// the worker owns is in its record (trabajador_interno.hpp).
#pragma once

#include <glib.h>

#include "encontrados.hpp"

// Hands `datos` (g_malloc'd) to `funcion` on the loop of `contexto`, which frees it afterwards.
void Encargar(GMainContext *contexto, GSourceFunc funcion, gpointer datos);

// Starts the worker the first time: its context and the thread that runs it, both for the life of
// the process. `recibir` takes every Aviso on the main loop.
void Arrancar_Trabajador(GSourceFunc recibir);
// The worker's context; NULL until it is started.
GMainContext *Contexto_Trabajador();

enum Tipo_Aviso { AVISO_TABLA, AVISO_ANUNCIO, AVISO_SIN_SERVICIO, AVISO_FALLO };

// From the worker to the main thread.
struct Aviso {
    Tipo_Aviso tipo;
    unsigned sesion;
    int anunciado;
    char texto[128];  // the announced name, or why announcing failed
    Tabla_Encontrados tabla;
};

// On the worker: a result of the run it is in, and its handing over to the main loop.
Aviso *Nuevo_Aviso(Tipo_Aviso tipo);
void Avisar(Aviso *a);

// A one-shot source on the worker's loop, kept in *fuente until it fires or is taken off. Its
// function starts with Soltar(fuente).
void Programar(GSource **fuente, int ms, GSourceFunc funcion, gpointer datos);
void Soltar(GSource **fuente);
// Takes the source off the loop, if there is one.
void Quitar(GSource **fuente);

// Discovery's worker thread, and the crossing between it and the main loop: each request or result is
// a copy, handed over as an idle source attached to the other side's context and freed there.
#include "trabajador.hpp"

#include "trabajador_interno.hpp"

static GMainContext *contexto_trabajador;  // made with the thread; both live as long as the process
static GSourceFunc recibir_aviso;         // the main loop's end, set before the thread starts
static Trabajo tr;

Trabajo *Get_Trabajo() { return &tr; }

GMainContext *Contexto_Trabajador() { return contexto_trabajador; }

void Encargar(GMainContext *contexto, GSourceFunc funcion, gpointer datos)
{
    GSource *fuente = g_idle_source_new();
    g_source_set_priority(fuente, G_PRIORITY_DEFAULT);
    g_source_set_callback(fuente, funcion, datos, g_free);
    g_source_attach(fuente, contexto);
    g_source_unref(fuente);
}

static gpointer Trabajar(gpointer)
{
    g_main_context_push_thread_default(contexto_trabajador);
    GMainLoop *bucle = g_main_loop_new(contexto_trabajador, FALSE);
    g_main_loop_run(bucle);  // for the life of the process: a hung daemon may hold it, never the window
    return NULL;
}

void Arrancar_Trabajador(GSourceFunc recibir)
{
    if (contexto_trabajador != NULL)
        return;
    recibir_aviso = recibir;
    contexto_trabajador = g_main_context_new();
    g_thread_unref(g_thread_new("descubrimiento", Trabajar, NULL));
}

Aviso *Nuevo_Aviso(Tipo_Aviso tipo)
{
    Aviso *a = g_new0(Aviso, 1);
    a->tipo = tipo;
    a->sesion = tr.sesion;
    return a;
}

void Avisar(Aviso *a) { Encargar(g_main_context_default(), recibir_aviso, a); }

void Programar(GSource **fuente, int ms, GSourceFunc funcion, gpointer datos)
{
    if (*fuente != NULL)
        return;
    *fuente = ms ? g_timeout_source_new(ms) : g_idle_source_new();
    g_source_set_callback(*fuente, funcion, datos, NULL);
    g_source_attach(*fuente, contexto_trabajador);
}

void Soltar(GSource **fuente)
{
    g_source_unref(*fuente);
    *fuente = NULL;
}

void Quitar(GSource **fuente)
{
    if (*fuente == NULL)
        return;
    g_source_destroy(*fuente);
    Soltar(fuente);
}

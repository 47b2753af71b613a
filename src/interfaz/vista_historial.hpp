// The history on screen: the lines before this run at the top of the conversation, the window
// "Historial" that searches them, and the conversation's lines handed to the store.
#pragma once

#include <gtk/gtk.h>

// Grey, under the last line before this run.
constexpr char SEPARADOR_ANTERIOR[] = "\u2014 Conversaci\u00f3n anterior \u2014";
constexpr char ETIQUETA_ANTERIOR[] = "Anterior";  // text tag of the lines before this run

// Opens the history when the settings keep it; the lines before this run go above the main
// window's conversation as soon as they are read, and the store's notices show over the window.
void Iniciar_Vista_Historial();
// Turns keeping on or off as the settings now say (from Preferencias).
void Seguir_Ajuste_Historial();

// A chat line shown in the conversation, kept when the settings say so, for the room of the
// settings' key. `propia` for lines written here; `cifrada` when it came over TLS.
void Anotar_Linea(const char *nick, const char *texto, int propia, int cifrada);
// 1 when there are links and every one runs inside TLS: how one's own line went out.
int Enlaces_Cifrados();

// The lines before this run (GPtrArray of Linea_Historial*, oldest first) put at the top of the
// conversation, "[dd/mm HH:MM] <nick>: text" each, then the separator; nothing when there are none.
void Mostrar_Anteriores(GPtrArray *lineas);

// Asks for confirmation over `padre`, then deletes this room's lines.
void Confirmar_Borrar_Historial(GtkWidget *padre);

// The window "Historial": a search entry and the room's lines newest first, growing by pages as it
// is scrolled, each page read off the main loop and shown as its rows come ("Buscando…" under the
// list meanwhile). One at a time; opening it again raises it.
GtkWidget *create_ventana_historial();
void menu_historial_activate(GtkMenuItem *menuitem, gpointer user_data);
GtkWidget *Ventana_Historial();  // the open window, or NULL

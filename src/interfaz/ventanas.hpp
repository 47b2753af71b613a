// What the windows' handlers share: one window of a kind at a time, opened and closed with its
// flag, and the notices shown over the main window.
#pragma once

#include <gtk/gtk.h>

// A non-modal notice over the main window that destroys itself on any response.
void Mostrar_Aviso(GtkMessageType tipo, const char *texto);

// Single-instance opener: raises the window when it exists, else builds and shows it. The handle
// is stored before showing because the window's "show" handler reaches it through the handle.
void Abrir_Ventana(int *estado, GtkWidget **ventana, GtkWidget *(*crear)(), void (*mostrar)(GtkWidget *));
void Cerrar_Ventana(int *estado, GtkWidget *ventana);

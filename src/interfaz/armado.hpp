// The pieces the window builders are made of: the widget registry each window fills, packing and
// table cells that show their child, the stock-icon-and-label face of a button, and the names a
// screen reader says.
#pragma once

#include <gtk/gtk.h>

#include <initializer_list>
#include <utility>

using Registro = std::initializer_list<std::pair<GtkWidget *, const char *>>;

// Fills the window's registry: the toplevel without a reference, every child with one that the
// window drops when it is destroyed.
void Registrar(GtkWidget *ventana, const char *nombre_ventana, Registro hijos);

// Each shows the widget and returns it; Empaquetar packs it at the end of the box first.
GtkWidget *Mostrar(GtkWidget *widget);
GtkWidget *Empaquetar(GtkWidget *caja, GtkWidget *hijo, gboolean expand, gboolean fill, guint padding);

// The face every labelled button carries: a centred stock icon and a label side by side.
struct Cara_Boton {
    GtkWidget *alineacion, *caja, *imagen, *etiqueta;
};

// The name a screen reader says for a widget that shows no text of its own.
void Nombrar(GtkWidget *widget, const char *nombre);

Cara_Boton Crear_Cara(GtkWidget *boton, const char *stock, const char *texto);

// The secondary windows' buttons with a border, labels in markup, and table cells.
GtkWidget *Boton_Con_Borde(GtkWidget *caja, guint borde);
GtkWidget *Etiqueta_Marcada(const char *marcado);

// A folder chooser over `padre`, closed with it, opened at `inicial`, with "Cancelar" and `aceptar`
// (GTK_RESPONSE_ACCEPT) as its buttons. Not shown yet.
GtkWidget *Selector_Carpeta(GtkWidget *padre, const char *titulo, const char *aceptar, const char *inicial);

// Every table child of these windows takes exactly one cell.
GtkWidget *Adjuntar(GtkWidget *tabla, GtkWidget *hijo, guint izquierda, guint arriba, GtkAttachOptions opciones_x,
                    GtkAttachOptions opciones_y, guint relleno_x, guint relleno_y);

static const GtkAttachOptions SIN_OPCIONES = (GtkAttachOptions)0;

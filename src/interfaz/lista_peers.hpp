// The main window's list of connected peers, and the rows the contact book shows the same way:
// model column 0 the row's index, 1 the address, 2 the nick, both in display form.
#pragma once

#include <gtk/gtk.h>

extern GtkWidget *ListaPeers;

GtkTreeModel *actualizar_Lista_Peers();
// The two view columns, nick then address, of a list of these rows.
void add_columns(GtkTreeView *vista);
void Refrescar_ListaPeers();
void Boton_eliminar_peer_clicked(GtkButton *button, gpointer user_data);

// A model of these rows, and one row appended to it.
GtkListStore *Nuevo_Modelo_Lista();
void Anhadir_Fila(GtkListStore *modelo, int indice, const char *ip, const char *nombre);
// Index (model column 0) of the row selected in `vista`, or -1 when nothing is selected.
int Indice_Seleccionado(GtkWidget *vista);
// Gives `vista` the model, which the caller no longer holds.
void Poner_Modelo(GtkWidget *vista, GtkTreeModel *modelo);

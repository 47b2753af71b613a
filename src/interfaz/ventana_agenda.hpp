// The contact book ("Agenda"): saved contacts and the copies found on the network, to connect to,
// and the window "Añadir Peer" it opens to save one more.
#pragma once

#include <gtk/gtk.h>

extern int estado_ventana_agenda, estado_ventana_anhadir;  // 1 while the window is open
extern GtkWidget *ventana_agenda, *ventana_anhadir;

// Each returns its window not yet shown, every child shown and registered.
GtkWidget *create_ventana_agenda();
GtkWidget *create_ventana_anhadir();

// Opens the contact book, or raises it when it is open.
void Boton_anhadir_peer_clicked(GtkButton *button, gpointer user_data);
// Called every tick: an open contact book follows copies appearing and leaving on the network and
// peers connecting or going.
void Seguir_Red_En_Agenda();

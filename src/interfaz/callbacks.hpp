// Signal handlers, the tick, window flags and list models.
#pragma once

#include <gtk/gtk.h>

// Can be NULL, so Miembro_Seleccionado tests it before asking for the selected row. That row
// number is then used as an index into the peer table, so the rows have to follow the table's
// order, one per peer.
extern GtkWidget *ListaPeers;
extern int ventana_minimizada;  // 1 while the main window is iconified
extern int modo;                // 0 normal, 1 away ("Fuera")
extern int estado_ventana_agenda, estado_ventana_anhadir, estado_ventana_preferencias,
    estado_ventana_acerca_de;
extern GtkWidget *ventana_agenda, *ventana_anhadir, *ventana_preferencias, *ventana_acerca_de;

// Main window and tick
void Ventana_Principal_show(GtkWidget *widget, gpointer user_data);
gboolean Ventana_Principal_window_state_event(GtkWidget *widget, GdkEventWindowState *event,
                                              gpointer user_data);
// GTK destroys the window when a delete handler returns FALSE and leaves it alone on TRUE; the
// same holds for the other delete handlers below.
gboolean Ventana_Principal_delete_event(GtkWidget *widget, GdkEvent *event, gpointer user_data);
// Has the shape of a GLib source function: installed as one, it is called again only as long as it
// returns TRUE.
gboolean Timeout_event(gpointer user_data);
void salir_activate(GtkMenuItem *menuitem, gpointer user_data);
// GTK activates both radio items when the choice moves, the one being switched off included, so
// the signal alone does not say which mode is now on.
void menu_normal_activate(GtkMenuItem *menuitem, gpointer user_data);
void modo_fuera_activate(GtkMenuItem *menuitem, gpointer user_data);
void Texto_conversacion_show(GtkWidget *widget, gpointer user_data);

// Conversation and peer list
gboolean Text_buffer_usuario_key_releace_event(GtkWidget *widget, GdkEventKey *event,
                                               gpointer user_data);
void Refrescar_Conversacion();
GtkTreeModel *actualizar_Lista_Peers();
void add_columns(GtkTreeView *vista);
void Refrescar_ListaPeers();
void Boton_eliminar_peer_clicked(GtkButton *button, gpointer user_data);

// Contact book and add contact
void Boton_anhadir_peer_clicked(GtkButton *button, gpointer user_data);
GtkTreeModel *actualizar_Lista_Agenda();
void Refrescar_Agenda();
void ventana_agenda_show(GtkWidget *widget, gpointer user_data);
gboolean ventana_agenda_delete_event(GtkWidget *widget, GdkEvent *event, gpointer user_data);
void boton_anhadir_contacto_clicked(GtkButton *button, gpointer user_data);
void boton_eliminar_contacto_clicked(GtkButton *button, gpointer user_data);
void boton_conectar_clicked(GtkButton *button, gpointer user_data);
void boton_cancelar_agenda_clicked(GtkButton *button, gpointer user_data);
gboolean ventana_anhadir_delete_event(GtkWidget *widget, GdkEvent *event, gpointer user_data);
void Boton_cancelar_clicked(GtkButton *button, gpointer user_data);
// The nick entry is registered as "Texto_nombre" in the add window and in the preferences window
// alike, so a lookup has to start from the right window.
void Boton_aceptar_clicked(GtkButton *button, gpointer user_data);

// Preferences
void boton_preferencias_clicked(GtkButton *button, gpointer user_data);
void ventana_preferencias_destroy(GtkObject *object, gpointer user_data);
void ventana_preferencias_show(GtkWidget *widget, gpointer user_data);
// Connected to one button of the pair only. Picking the personal name switches Usar_hostname off
// and emits this signal too, so the button's state tells which of the two was chosen.
void Usar_hostname_toggled(GtkToggleButton *togglebutton, gpointer user_data);
void Descubrir_red_toggled(GtkToggleButton *togglebutton, gpointer user_data);
void boton_generar_clave_clicked(GtkButton *button, gpointer user_data);
void Mostrar_clave_toggled(GtkToggleButton *togglebutton, gpointer user_data);
void boton_borrar_historial_clicked(GtkButton *button, gpointer user_data);
void boton_aceptar_preferencias_clicked(GtkButton *button, gpointer user_data);
void boton_cerrar_preferencias_clicked(GtkButton *button, gpointer user_data);

// About
void boton_acerca_de_clicked(GtkButton *button, gpointer user_data);
void Acerca_de_show(GtkWidget *widget, gpointer user_data);
gboolean Acerca_de_delete_event(GtkWidget *widget, GdkEvent *event, gpointer user_data);
void boton_aceptar_acerca_de_clicked(GtkButton *button, gpointer user_data);

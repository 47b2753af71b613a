/*
 * Opens and closes single-instance windows through a flag and a handle that the caller owns, and
 * shows notices.
 */
#include "ventanas.hpp"

#include "conversacion.hpp"

void Mostrar_Aviso(GtkMessageType tipo, const char *texto)
{
    GtkWidget *dialogo = gtk_message_dialog_new(GTK_WINDOW(Get_Main_Window()), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                tipo, GTK_BUTTONS_OK, "%s", texto);
    g_signal_connect_swapped(dialogo, "response", G_CALLBACK(gtk_widget_destroy), dialogo);
    gtk_widget_show(dialogo);
}

// The flag is already 1 while `crear` runs, but the handle is set only when it returns, so a
// builder must not rely on the handle.
void Abrir_Ventana(int *estado, GtkWidget **ventana, GtkWidget *(*crear)(), void (*mostrar)(GtkWidget *))
{
    if (*estado) {
        gtk_window_present(GTK_WINDOW(*ventana));
        return;
    }
    *estado = 1;
    *ventana = crear();
    mostrar(*ventana);
}

void Cerrar_Ventana(int *estado, GtkWidget *ventana)
{
    *estado = 0;
    gtk_widget_destroy(ventana);
}

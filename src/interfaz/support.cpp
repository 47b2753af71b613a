/*
 * Finds a widget by its registered name, climbing from any widget of a window to its topmost
 * ancestor, and makes empty images.
 */
#include "support.hpp"

GtkWidget *lookup_widget(GtkWidget *widget, const gchar *nombre)
{
    GtkWidget *padre;
    for (;;) {
        // A menu sits in a toplevel of its own, so the climb continues from the widget it is
        // attached to.
        if (GTK_IS_MENU(widget))
            padre = gtk_menu_get_attach_widget(GTK_MENU(widget));
        else
            padre = widget->parent;
        if (padre == NULL)
            padre = (GtkWidget *)g_object_get_data(G_OBJECT(widget), "GladeParentKey");
        if (padre == NULL)
            break;
        widget = padre;
    }
    GtkWidget *encontrado = (GtkWidget *)g_object_get_data(G_OBJECT(widget), nombre);
    if (encontrado == NULL)
        g_log(NULL, G_LOG_LEVEL_WARNING, "Widget not found: %s", nombre);
    return encontrado;
}

GtkWidget *create_pixmap(GtkWidget *, const gchar *)
{
    return gtk_image_new();
}

// A bare GTK2 window with what the main window is made of at its simplest: a menu bar, a text view
// and an entry. It does nothing else, so its start-up time and memory are the floor the program is
// measured against.
#include <gtk/gtk.h>

int main(int argc, char **argv)
{
    gtk_init(&argc, &argv);

    GtkWidget *ventana = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(ventana), "Ventana minima");
    gtk_window_set_default_size(GTK_WINDOW(ventana), 500, 400);
    g_signal_connect(ventana, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    GtkWidget *caja = gtk_vbox_new(FALSE, 0);
    gtk_container_add(GTK_CONTAINER(ventana), caja);

    GtkWidget *barra = gtk_menu_bar_new();
    gtk_box_pack_start(GTK_BOX(caja), barra, FALSE, FALSE, 0);
    GtkWidget *acciones = gtk_menu_item_new_with_mnemonic("Acciones");
    gtk_container_add(GTK_CONTAINER(barra), acciones);
    GtkWidget *menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(acciones), menu);
    GtkWidget *salir = gtk_menu_item_new_with_mnemonic("Salir");
    gtk_container_add(GTK_CONTAINER(menu), salir);
    g_signal_connect(salir, "activate", G_CALLBACK(gtk_main_quit), NULL);

    GtkWidget *desplazable = gtk_scrolled_window_new(NULL, NULL);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(desplazable), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_box_pack_start(GTK_BOX(caja), desplazable, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(desplazable), gtk_text_view_new());

    GtkWidget *entrada = gtk_entry_new();
    gtk_entry_set_max_length(GTK_ENTRY(entrada), 255);
    gtk_box_pack_start(GTK_BOX(caja), entrada, FALSE, FALSE, 0);

    gtk_widget_show_all(ventana);
    gtk_main();
    return 0;
}

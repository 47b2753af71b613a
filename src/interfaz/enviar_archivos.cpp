/*
 * Gathers local paths from a file chooser or from a drop, settles who gets them, and passes both
 * to the "ofrecer" action of the transfers. The peer selected when the chooser opens or the drop
 * arrives is copied into the dialog, and the user then picks between that peer and everyone. With
 * no peer selected, a drop is offered to everyone at once, while the chooser opens without the
 * recipient buttons. An address of NULL stands for everyone throughout. Two static pointers keep
 * each kind of dialog to one at a time and are reset when it is destroyed.
 */
#include "enviar_archivos.hpp"

#include <cstring>

#include "armado.hpp"
#include "conversacion.hpp"
#include "lista_peers.hpp"
#include "net.hpp"
#include "support.hpp"
#include "util.hpp"
#include "ventana_transferencias.hpp"

static GtkWidget *dialogo_enviar;
static GtkWidget *dialogo_destinatario;

GtkWidget *Dialogo_Enviar_Archivos() { return dialogo_enviar; }
GtkWidget *Dialogo_Destinatario() { return dialogo_destinatario; }

// The member selected in "Peers conectados" when the user started the offer.
struct Destinatario {
    int hay;
    char ip[sizeof(Peer::ip)];
    char nombre[sizeof(Peer::nombre)];
};

// Copies the peer out of the table rather than keeping its index, so the choice still holds if the
// table changes while a dialog is open.
static Destinatario Miembro_Seleccionado()
{
    Destinatario d = {};
    Tabla_Peers *lista = Get_Lista();
    int indice = ListaPeers != NULL ? Indice_Seleccionado(ListaPeers) : -1;
    // A row may have no peer behind it: with 3 peers the usable indices are 0 to 2, so row 3
    // counts as nothing selected, just like a negative index.
    if (indice < 0 || indice >= lista->num_peers)
        return d;
    d.hay = 1;
    g_strlcpy(d.ip, lista->peers[indice].ip, sizeof d.ip);
    g_strlcpy(d.nombre, lista->peers[indice].nombre, sizeof d.nombre);
    return d;
}

// Callers release the path strings soon after this returns, so an action that works on them later
// needs its own copies. With no paths, or no action registered, the request is dropped silently.
static void Ofrecer(const char *const *rutas, int n, const char *ip)
{
    const Acciones_Transferencias *acciones = Get_Acciones_Transferencias();
    if (n > 0 && acciones != NULL && acciones->ofrecer != NULL)
        acciones->ofrecer(rutas, n, ip);
}

// "A todos" or "Solo a <nick>", registered in `dialogo` as "A_todos" and "Solo_a_miembro"; the
// dialog keeps a copy of the member. Everyone is the default.
static GtkWidget *Caja_Destinatario(GtkWidget *dialogo, const Destinatario *d)
{
    GtkWidget *caja = Mostrar(gtk_hbox_new(FALSE, 6));
    GtkWidget *etiqueta = Empaquetar(caja, gtk_label_new("Enviar:"), FALSE, FALSE, 0);
    GtkWidget *todos = Empaquetar(caja, gtk_radio_button_new_with_label(NULL, "A todos"), FALSE, FALSE, 0);
    char *nick = Nombre_Visible(d->nombre);
    char *texto = g_strdup_printf("Solo a %s", nick);
    GtkWidget *solo = Empaquetar(
        caja, gtk_radio_button_new_with_label(gtk_radio_button_get_group(GTK_RADIO_BUTTON(todos)), texto), FALSE,
        FALSE, 0);
    g_free(texto);
    g_free(nick);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(todos), TRUE);
    // The caller's struct is a local variable, gone before the user answers; this copy lives as
    // long as the dialog and is what Ip_Elegida reads.
    g_object_set_data_full(G_OBJECT(dialogo), "miembro", g_memdup2(d, sizeof *d), g_free);
    Registrar(dialogo, "destinatario",
              {{caja, "caja_destinatario"}, {etiqueta, "etiqueta_destinatario"}, {todos, "A_todos"},
               {solo, "Solo_a_miembro"}});
    return caja;
}

// The address the offer goes to as `dialogo` stands: the member's when "Solo a" is chosen, else NULL.
static const char *Ip_Elegida(GtkWidget *dialogo)
{
    const Destinatario *d = (const Destinatario *)g_object_get_data(G_OBJECT(dialogo), "miembro");
    if (d == NULL)
        return NULL;
    GtkWidget *solo = (GtkWidget *)g_object_get_data(G_OBJECT(dialogo), "Solo_a_miembro");
    // The result points into the dialog's own copy, so it has to be used before the dialog is
    // destroyed.
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(solo)) ? d->ip : NULL;
}

// ---- The chooser ----

static void Enviar_carpeta_toggled(GtkToggleButton *boton, gpointer)
{
    GtkFileChooser *selector = GTK_FILE_CHOOSER(dialogo_enviar);
    // Several files, or one folder: the toolkit's chooser cannot take both at once.
    if (gtk_toggle_button_get_active(boton)) {
        // Multiple selection goes off before folder mode comes on, and below it returns only after
        // file mode does, so the chooser is at no point in folder mode with several selections
        // allowed.
        gtk_file_chooser_set_select_multiple(selector, FALSE);
        gtk_file_chooser_set_action(selector, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    } else {
        gtk_file_chooser_set_action(selector, GTK_FILE_CHOOSER_ACTION_OPEN);
        gtk_file_chooser_set_select_multiple(selector, TRUE);
    }
}

static void Enviar_response(GtkDialog *dialogo, gint respuesta, gpointer)
{
    if (respuesta == GTK_RESPONSE_ACCEPT) {
        GSList *nombres = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialogo));
        // This array only borrows the strings. Freeing it releases its own storage, and
        // g_slist_free_full then frees each name once.
        GPtrArray *rutas = g_ptr_array_new();
        for (GSList *l = nombres; l != NULL; l = l->next)
            g_ptr_array_add(rutas, l->data);
        Ofrecer((const char *const *)rutas->pdata, (int)rutas->len, Ip_Elegida(GTK_WIDGET(dialogo)));
        g_ptr_array_free(rutas, TRUE);
        g_slist_free_full(nombres, g_free);
    }
    // Reached on every response, closing by the frame included. It comes last because the address
    // from Ip_Elegida is part of the dialog.
    gtk_widget_destroy(GTK_WIDGET(dialogo));
}

static void Enviar_destroy(GtkWidget *, gpointer) { dialogo_enviar = NULL; }

void Elegir_Archivos_Para_Enviar()
{
    // A second call only raises the open chooser, which keeps the recipient it was opened with
    // even if another peer has been selected since.
    if (dialogo_enviar != NULL) {
        gtk_window_present(GTK_WINDOW(dialogo_enviar));
        return;
    }
    Destinatario d = Miembro_Seleccionado();
    dialogo_enviar = gtk_file_chooser_dialog_new("Enviar archivo", GTK_WINDOW(Get_Main_Window()),
                                                 GTK_FILE_CHOOSER_ACTION_OPEN, "Cancelar", GTK_RESPONSE_CANCEL,
                                                 "Enviar", GTK_RESPONSE_ACCEPT, NULL);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialogo_enviar), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialogo_enviar), TRUE);
    // The user's own folder rather than the recently used files, which a folder is never among.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialogo_enviar), g_get_home_dir());
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialogo_enviar), TRUE);

    GtkWidget *extra = Mostrar(gtk_vbox_new(FALSE, 4));
    GtkWidget *carpeta = Empaquetar(extra, gtk_check_button_new_with_label("Enviar una carpeta"), FALSE, FALSE, 0);
    Registrar(dialogo_enviar, "dialogo_enviar_archivos", {{extra, "extra_enviar"}, {carpeta, "Enviar_carpeta"}});
    // Without a selected peer the dialog carries no "miembro" data, and Ip_Elegida then answers
    // NULL, so the offer goes to everyone.
    if (d.hay)
        gtk_box_pack_start(GTK_BOX(extra), Caja_Destinatario(dialogo_enviar, &d), FALSE, FALSE, 0);
    gtk_file_chooser_set_extra_widget(GTK_FILE_CHOOSER(dialogo_enviar), extra);

    g_signal_connect(carpeta, "toggled", G_CALLBACK(Enviar_carpeta_toggled), NULL);
    g_signal_connect(dialogo_enviar, "response", G_CALLBACK(Enviar_response), NULL);
    g_signal_connect(dialogo_enviar, "destroy", G_CALLBACK(Enviar_destroy), NULL);
    gtk_widget_show(dialogo_enviar);
}

// ---- Dropped files ----

// The local paths of the file:// URIs among `uris`; anything else (another scheme, another host)
// is left out. g_ptr_array_unref it.
static GPtrArray *Rutas_Locales(gchar **uris)
{
    GPtrArray *rutas = g_ptr_array_new_with_free_func(g_free);
    for (gchar **u = uris; u != NULL && *u != NULL; u++) {
        char *host = NULL;
        char *ruta = g_str_has_prefix(*u, "file:") ? g_filename_from_uri(*u, &host, NULL) : NULL;
        if (ruta != NULL && (host == NULL || strcmp(host, "localhost") == 0 || strcmp(host, g_get_host_name()) == 0))
            g_ptr_array_add(rutas, ruta);
        else
            g_free(ruta);
        g_free(host);
    }
    return rutas;
}

static void Destinatario_response(GtkDialog *dialogo, gint respuesta, gpointer)
{
    if (respuesta == GTK_RESPONSE_ACCEPT) {
        GPtrArray *rutas = (GPtrArray *)g_object_get_data(G_OBJECT(dialogo), "rutas");
        Ofrecer((const char *const *)rutas->pdata, (int)rutas->len, Ip_Elegida(GTK_WIDGET(dialogo)));
    }
    gtk_widget_destroy(GTK_WIDGET(dialogo));
}

static void Destinatario_destroy(GtkWidget *dialogo, gpointer)
{
    // The test makes sure that the end of one dialog does not clear the pointer to another.
    if (dialogo_destinatario == dialogo)
        dialogo_destinatario = NULL;
}

// Asks to whom the dropped `rutas` go; the dialog takes them. A newer drop replaces the question.
static void Preguntar_Destinatario(GPtrArray *rutas, const Destinatario *d)
{
    // Destroying the old dialog runs Destinatario_destroy at once and frees its paths, so this
    // must come before the pointer is given the new dialog.
    if (dialogo_destinatario != NULL)
        gtk_widget_destroy(dialogo_destinatario);
    dialogo_destinatario = gtk_dialog_new_with_buttons("Enviar archivo", GTK_WINDOW(Get_Main_Window()),
                                                       GTK_DIALOG_DESTROY_WITH_PARENT, "Cancelar",
                                                       GTK_RESPONSE_CANCEL, "Enviar", GTK_RESPONSE_ACCEPT, NULL);
    gtk_dialog_set_default_response(GTK_DIALOG(dialogo_destinatario), GTK_RESPONSE_ACCEPT);
    // Needs at least one path, which Ventana_drag_data_received has checked. With 3 paths the
    // question names the first and says "2 más".
    char *primero = g_filename_display_basename((const char *)g_ptr_array_index(rutas, 0));
    char *pregunta = rutas->len == 1 ? g_strdup_printf("¿A quién se ofrece «%s»?", primero)
                                     : g_strdup_printf("¿A quién se ofrecen «%s» y %u más?", primero, rutas->len - 1);
    GtkWidget *etiqueta = gtk_label_new(pregunta);
    g_free(pregunta);
    g_free(primero);
    gtk_label_set_ellipsize(GTK_LABEL(etiqueta), PANGO_ELLIPSIZE_MIDDLE);
    GtkWidget *contenido = gtk_dialog_get_content_area(GTK_DIALOG(dialogo_destinatario));
    gtk_container_set_border_width(GTK_CONTAINER(contenido), 8);
    Empaquetar(contenido, etiqueta, FALSE, FALSE, 6);
    Empaquetar(contenido, Caja_Destinatario(dialogo_destinatario, d), FALSE, FALSE, 6);
    Registrar(dialogo_destinatario, "dialogo_destinatario", {{etiqueta, "pregunta_destinatario"}});
    // The dialog takes over the caller's reference, so the caller must not release the array after
    // this call.
    g_object_set_data_full(G_OBJECT(dialogo_destinatario), "rutas", rutas, (GDestroyNotify)g_ptr_array_unref);
    g_signal_connect(dialogo_destinatario, "response", G_CALLBACK(Destinatario_response), NULL);
    g_signal_connect(dialogo_destinatario, "destroy", G_CALLBACK(Destinatario_destroy), NULL);
    gtk_widget_show(dialogo_destinatario);
}

// Does not finish the drag itself. For a window set up with GTK_DEST_DEFAULT_ALL the toolkit does
// that after this handler; on the other route Widget_drag_data_received calls gtk_drag_finish.
static void Ventana_drag_data_received(GtkWidget *, GdkDragContext *, gint, gint, GtkSelectionData *datos, guint,
                                       guint, gpointer)
{
    gchar **uris = gtk_selection_data_get_uris(datos);
    GPtrArray *rutas = Rutas_Locales(uris);
    g_strfreev(uris);
    if (rutas->len == 0) {
        g_ptr_array_unref(rutas);
        return;
    }
    Destinatario d = Miembro_Seleccionado();
    if (d.hay) {
        Preguntar_Destinatario(rutas, &d);
        return;
    }
    Ofrecer((const char *const *)rutas->pdata, (int)rutas->len, NULL);
    g_ptr_array_unref(rutas);
}

static const GtkTargetEntry DESTINOS[] = {{(gchar *)"text/uri-list", 0, 0}};

void Aceptar_Archivos_Soltados(GtkWidget *ventana)
{
    gtk_drag_dest_set(ventana, GTK_DEST_DEFAULT_ALL, DESTINOS, G_N_ELEMENTS(DESTINOS), GDK_ACTION_COPY);
    g_signal_connect(ventana, "drag-data-received", G_CALLBACK(Ventana_drag_data_received), NULL);
}

// "text/uri-list" when the drag offers it, else GDK_NONE.
static GdkAtom Uris_Ofrecidas(GtkWidget *widget, GdkDragContext *contexto)
{
    // Matching against DESTINOS alone, not the widget's full target list, keeps the widget's own
    // text targets from being taken for files.
    GtkTargetList *lista = gtk_target_list_new(DESTINOS, G_N_ELEMENTS(DESTINOS));
    GdkAtom uris = gtk_drag_dest_find_target(widget, contexto, lista);
    gtk_target_list_unref(lista);
    return uris;
}

// These run before the widget's own handlers, and stop them for a drag of URIs only.
static gboolean Widget_drag_motion(GtkWidget *widget, GdkDragContext *contexto, gint, gint, guint tiempo, gpointer)
{
    if (Uris_Ofrecidas(widget, contexto) == GDK_NONE)
        return FALSE;
    // Returning TRUE stops the widget's own motion handler, so the drag source has to be given its
    // answer here.
    gdk_drag_status(contexto, GDK_ACTION_COPY, tiempo);
    return TRUE;
}

static gboolean Widget_drag_drop(GtkWidget *widget, GdkDragContext *contexto, gint, gint, guint tiempo, gpointer)
{
    GdkAtom uris = Uris_Ofrecidas(widget, contexto);
    if (uris == GDK_NONE)
        return FALSE;
    gtk_drag_get_data(widget, contexto, uris, tiempo);
    return TRUE;
}

static void Widget_drag_data_received(GtkWidget *widget, GdkDragContext *contexto, gint x, gint y,
                                      GtkSelectionData *datos, guint info, guint tiempo, gpointer)
{
    if (gtk_selection_data_get_target(datos) != gdk_atom_intern_static_string("text/uri-list"))
        return;
    // Without this the widget's own handler would get the same data afterwards and act on the drop
    // a second time.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    Ventana_drag_data_received(widget, contexto, x, y, datos, info, tiempo, NULL);
    // The third argument is FALSE so that the source is not told to delete what was dragged: files
    // are offered, not moved.
    gtk_drag_finish(contexto, TRUE, FALSE, tiempo);
}

void Aceptar_Archivos_Soltados_En(GtkWidget *widget)
{
    // The data of a drop reaches only a site that lists its target. A text view lists its buffer's
    // targets and makes its list again when they change, keeping the entries it did not put there.
    GtkTargetList *lista = gtk_drag_dest_get_target_list(widget);
    if (lista == NULL) {
        lista = gtk_target_list_new(NULL, 0);
        gtk_drag_dest_set_target_list(widget, lista);
        // The widget holds its own reference by now, so the pointer stays valid for the call
        // below.
        gtk_target_list_unref(lista);
    }
    gtk_target_list_add_table(lista, DESTINOS, G_N_ELEMENTS(DESTINOS));
    g_signal_connect(widget, "drag-motion", G_CALLBACK(Widget_drag_motion), NULL);
    g_signal_connect(widget, "drag-drop", G_CALLBACK(Widget_drag_drop), NULL);
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(Widget_drag_data_received), NULL);
}

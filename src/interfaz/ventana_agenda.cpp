/*
 * Shows the saved contacts and the copies found on the network in one list, lets the user add,
 * delete or connect to one, and runs the window that saves a new one. Handlers find their widgets
 * by name through the two window pointers, so a pointer is good only while its flag is 1 and has
 * to be set before the window is shown. A change in the book or the network rebuilds the list,
 * where the row's index tells a saved contact from a found one. A connection ends in a callback,
 * perhaps after the contact book has closed.
 */
#include "ventana_agenda.hpp"

#include <cstring>

#include "agenda.hpp"
#include "armado.hpp"
#include "configuracion.hpp"
#include "descubrimiento.hpp"
#include "encontrados.hpp"
#include "enlace.hpp"
#include "lista_peers.hpp"
#include "miembros.hpp"
#include "net.hpp"
#include "sala.hpp"
#include "support.hpp"
#include "util.hpp"
#include "ventanas.hpp"

int estado_ventana_agenda, estado_ventana_anhadir;
GtkWidget *ventana_agenda, *ventana_anhadir;

// ---- Contact book and add contact ----

void Boton_anhadir_peer_clicked(GtkButton *, gpointer)
{
    Abrir_Ventana(&estado_ventana_agenda, &ventana_agenda, create_ventana_agenda, gtk_widget_show_all);
}

// Copies found on the network follow the saved contacts; their rows carry indices from
// MAX_CONTACTOS on, so no handler takes one for a saved contact.
static const char MARCA_EN_RED[] = "%s (en la red)";

// Builds a fresh model in two passes. Saved contacts come first, numbered as Get_Contacto numbers
// them, until it returns 0; found copies follow. With n = 2 the found rows get MAX_CONTACTOS and
// MAX_CONTACTOS + 1. The caller passes the model on to Poner_Modelo.
static GtkTreeModel *actualizar_Lista_Agenda()
{
    Agenda *agenda = &Get_Config()->agenda;
    GtkListStore *modelo = Nuevo_Modelo_Lista();
    char nombre[TAM_CAMPO_CONTACTO], ip[TAM_CAMPO_CONTACTO];
    for (int i = 0; Get_Contacto(agenda, i, nombre, ip); i++)
        Anhadir_Fila(modelo, i, ip, nombre);
    // One static array serves each rebuild and stays off the stack. Only the first n entries are
    // read, whatever an earlier call left behind them.
    static Encontrado filas[MAX_ENCONTRADOS];
    int n = Encontrados_Para_Agenda(agenda, Get_Lista(), Get_Encontrados(), filas);
    for (int i = 0; i < n; i++) {
        char *marcado = g_strdup_printf(MARCA_EN_RED, filas[i].nombre);
        Anhadir_Fila(modelo, MAX_CONTACTOS + i, filas[i].ip, marcado);
        g_free(marcado);
    }
    return GTK_TREE_MODEL(modelo);
}

// The texts of the selected row (newly allocated), or 0 when nothing is selected.
static int Textos_Seleccionados(GtkWidget *vista, char **ip, char **nombre)
{
    GtkTreeModel *modelo;
    GtkTreeIter iter;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(vista)), &modelo, &iter))
        return 0;
    // Both pointers are written only here. When nothing is selected they keep what the caller put
    // in them, so the callers start them at NULL and can pass them to g_free either way.
    gtk_tree_model_get(modelo, &iter, 1, ip, 2, nombre, -1);
    return 1;
}

// The list is rebuilt whole; the row the user had selected is selected again by its texts.
static void Refrescar_Agenda()
{
    GtkWidget *vista = lookup_widget(ventana_agenda, "lista_agenda");
    char *ip = NULL, *nombre = NULL;
    // Read before the model is replaced, since the selection belongs to the old rows. Texts are
    // kept instead of the index because a found row's index is its position: when the copy at
    // MAX_CONTACTOS leaves, the next one can move from MAX_CONTACTOS + 1 into its place.
    int habia = Textos_Seleccionados(vista, &ip, &nombre);
    Poner_Modelo(vista, actualizar_Lista_Agenda());
    GtkTreeModel *modelo = gtk_tree_view_get_model(GTK_TREE_VIEW(vista));
    GtkTreeIter iter;
    // With no earlier selection habia is 0 and iter is not touched; an empty model ends the loop
    // at once too. Of rows with equal texts the first is selected, and when none matches the list
    // stays without a selection.
    for (int sigue = habia && gtk_tree_model_get_iter_first(modelo, &iter); sigue;
         sigue = gtk_tree_model_iter_next(modelo, &iter)) {
        char *otra_ip, *otro_nombre;
        gtk_tree_model_get(modelo, &iter, 1, &otra_ip, 2, &otro_nombre, -1);
        int igual = g_strcmp0(ip, otra_ip) == 0 && g_strcmp0(nombre, otro_nombre) == 0;
        g_free(otra_ip);
        g_free(otro_nombre);
        if (igual) {
            gtk_tree_selection_select_iter(gtk_tree_view_get_selection(GTK_TREE_VIEW(vista)), &iter);
            break;
        }
    }
    g_free(ip);
    g_free(nombre);
}

// Rebuilds when the counter of found copies differs from the one last drawn, or when
// is_Refrescar_Lista asks for it. If vistos is 4 and the counter reads 7, one rebuild covers the
// three changes. While the window is closed vistos stays behind, so the first tick after it opens
// may rebuild once more.
void Seguir_Red_En_Agenda()
{
    static unsigned vistos;
    unsigned cambios = Get_Cambios_Encontrados();
    if (!estado_ventana_agenda || (cambios == vistos && !is_Refrescar_Lista()))
        return;
    vistos = cambios;
    Refrescar_Agenda();
}

// Nick and address of the selected row, saved or found: 1, or 0 when there is none.
static int Contacto_Seleccionado(char *nombre, char *ip)
{
    int indice = Indice_Seleccionado(lookup_widget(ventana_agenda, "lista_agenda"));
    // For a saved contact the book itself answers, so the caller gets the stored texts and not the
    // display form in the row.
    if (indice < MAX_CONTACTOS)
        return Get_Contacto(&Get_Config()->agenda, indice, nombre, ip);
    char *ip_fila = NULL, *nombre_fila = NULL;
    Textos_Seleccionados(lookup_widget(ventana_agenda, "lista_agenda"), &ip_fila, &nombre_fila);
    // Only the address is taken from the row. The row's nick carries the network mark, so
    // Busca_Encontrado_ip is given nombre to fill with the plain one as it checks that the copy is
    // still there.
    Copiar_Texto(ip, TAM_CAMPO_CONTACTO, ip_fila);
    g_free(ip_fila);
    g_free(nombre_fila);
    // The copy may have left since the list was drawn.
    return Busca_Encontrado_ip(ip, nombre) >= 0;
}

// The columns are added here, at the showing; the refreshes that follow swap the model alone.
static void ventana_agenda_show(GtkWidget *, gpointer)
{
    GtkWidget *lista = lookup_widget(ventana_agenda, "lista_agenda");
    Poner_Modelo(lista, actualizar_Lista_Agenda());
    add_columns(GTK_TREE_VIEW(lista));
}

// Returning FALSE lets GTK go on to destroy the window. The flag is cleared first, so the next
// tick of Seguir_Red_En_Agenda does not look up a list that is gone.
static gboolean ventana_agenda_delete_event(GtkWidget *, GdkEvent *, gpointer)
{
    estado_ventana_agenda = 0;
    return FALSE;
}

static void boton_anhadir_contacto_clicked(GtkButton *, gpointer)
{
    Abrir_Ventana(&estado_ventana_anhadir, &ventana_anhadir, create_ventana_anhadir, gtk_widget_show_all);
    // A copy found on the network comes filled in, so keeping it takes one click.
    char nombre[TAM_CAMPO_CONTACTO], ip[TAM_CAMPO_CONTACTO];
    // The window is opened first because its entries must exist to be filled. No selection (-1)
    // and saved contacts fail the first test and leave the entries alone; a copy that has left the
    // network fails the second.
    if (Indice_Seleccionado(lookup_widget(ventana_agenda, "lista_agenda")) >= MAX_CONTACTOS &&
        Contacto_Seleccionado(nombre, ip)) {
        gtk_entry_set_text(GTK_ENTRY(lookup_widget(ventana_anhadir, "Texto_IP")), ip);
        gtk_entry_set_text(GTK_ENTRY(lookup_widget(ventana_anhadir, "Texto_nombre")), nombre);
    }
}

static void boton_eliminar_contacto_clicked(GtkButton *, gpointer)
{
    // Rows from MAX_CONTACTOS on are not in the book, so the button does nothing for them, as for
    // no selection. The list is rebuilt straight after the deletion, which brings the row indices
    // back in step with the book.
    int indice = Indice_Seleccionado(lookup_widget(ventana_agenda, "lista_agenda"));
    if (indice < 0 || indice >= MAX_CONTACTOS)
        return;
    Eliminar_Contacto_indice(&Get_Config()->agenda, indice);
    Refrescar_Agenda();
}

// A notice naming a contact; its texts may come from anywhere, so they are shown in display form.
static void Avisar_Contacto(GtkMessageType tipo, const char *formato, const char *nombre, const char *ip)
{
    // formato takes two %s, the nick first and the address second. The text is put together before
    // it is converted, so the conversion covers both parts.
    char *texto = g_strdup_printf(formato, nombre, ip);
    char *visible = Texto_Visible(texto);
    Mostrar_Aviso(tipo, visible);
    g_free(visible);
    g_free(texto);
}

// The end of a connection asked for with "Conectar", which was set up without holding the window.
static void Conexion_Agenda_Terminada(const char *ip, const char *nombre, int resultado)
{
    // A failure leaves the contact book open, to try again or choose another contact. After a
    // success the flag is checked because the user may have closed the book while the connection
    // was being set up.
    if (!resultado) {
        Avisar_Contacto(GTK_MESSAGE_ERROR, "Fallo conectando con %s(%s).", nombre, ip);
        return;
    }
    Refrescar_ListaPeers();
    if (estado_ventana_agenda)
        Cerrar_Ventana(&estado_ventana_agenda, ventana_agenda);
}

static void boton_conectar_clicked(GtkButton *, gpointer)
{
    char nombre[TAM_CAMPO_CONTACTO], ip[TAM_CAMPO_CONTACTO];
    if (!Contacto_Seleccionado(nombre, ip))
        return;

    Tabla_Peers *lista = Get_Lista();
    int conectado = 0;
    // Addresses are compared as text: a peer counts as connected only when both spellings match
    // exactly. The nick plays no part.
    for (int i = 0; i < lista->num_peers; i++)
        if (strcmp(lista->peers[i].ip, ip) == 0)
            conectado = 1;

    if (conectado) {
        Avisar_Contacto(GTK_MESSAGE_INFO, "Ya estas conectado con %s(%s).", nombre, ip);
        return;
    }
    // Connected by hand: a copy closed with "Eliminar peer" is the room's again.
    Sala_Readmitir(ip);
    Miembros_Readmitir(ip);
    // A return of 0 goes to the same handler with resultado 0, so the user gets the failure notice
    // here too and the contact book stays open.
    if (!Anhadir_Peer(ip, nombre, Conexion_Agenda_Terminada))
        Conexion_Agenda_Terminada(ip, nombre, 0);
}

static void boton_cancelar_agenda_clicked(GtkButton *, gpointer)
{
    Cerrar_Ventana(&estado_ventana_agenda, ventana_agenda);
}

static gboolean ventana_anhadir_delete_event(GtkWidget *, GdkEvent *, gpointer)
{
    estado_ventana_anhadir = 0;
    return FALSE;
}

static void Boton_cancelar_clicked(GtkButton *, gpointer)
{
    Cerrar_Ventana(&estado_ventana_anhadir, ventana_anhadir);
}

// The texts belong to the entries, so they are used before the window closes. The contact is
// stored first, because the refresh reads the book again; empty entries are passed on as empty
// strings.
static void Boton_aceptar_clicked(GtkButton *, gpointer)
{
    const char *ip = gtk_entry_get_text(GTK_ENTRY(lookup_widget(ventana_anhadir, "Texto_IP")));
    const char *nombre = gtk_entry_get_text(GTK_ENTRY(lookup_widget(ventana_anhadir, "Texto_nombre")));
    Anhadir_Contacto(&Get_Config()->agenda, nombre, ip);
    // The contact book may have been closed first; it reads the book afresh when it opens.
    if (estado_ventana_agenda)
        Refrescar_Agenda();
    Cerrar_Ventana(&estado_ventana_anhadir, ventana_anhadir);
}

// ---- The windows ----

GtkWidget *create_ventana_agenda()
{
    GtkWidget *ventana = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_size_request(ventana, -1, 350);
    gtk_window_set_title(GTK_WINDOW(ventana), "Agenda");
    gtk_window_set_position(GTK_WINDOW(ventana), GTK_WIN_POS_CENTER);

    GtkWidget *vbox9 = Mostrar(gtk_vbox_new(FALSE, 0));
    gtk_container_add(GTK_CONTAINER(ventana), vbox9);
    GtkWidget *label16 = Empaquetar(vbox9, Etiqueta_Marcada("<b>Agenda</b>"), FALSE, FALSE, 10);

    GtkWidget *vbox11 = Empaquetar(vbox9, gtk_vbox_new(FALSE, 0), TRUE, TRUE, 0);
    GtkWidget *hbox20 = Empaquetar(vbox11, gtk_hbox_new(FALSE, 0), FALSE, FALSE, 0);
    GtkWidget *hseparator9 = Empaquetar(hbox20, gtk_hseparator_new(), TRUE, TRUE, 0);
    GtkWidget *boton_anhadir_contacto = Boton_Con_Borde(hbox20, 10);
    Cara_Boton anhadir = Crear_Cara(boton_anhadir_contacto, "gtk-add", "Añadir");
    GtkWidget *boton_eliminar_contacto = Boton_Con_Borde(hbox20, 10);
    Cara_Boton eliminar = Crear_Cara(boton_eliminar_contacto, "gtk-delete", "Eliminar");

    GtkWidget *scrolledwindow2 = Empaquetar(vbox11, gtk_scrolled_window_new(NULL, NULL), TRUE, TRUE, 0);
    gtk_container_set_border_width(GTK_CONTAINER(scrolledwindow2), 10);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolledwindow2), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolledwindow2), GTK_SHADOW_IN);
    GtkWidget *lista_agenda = Mostrar(gtk_tree_view_new());
    gtk_container_add(GTK_CONTAINER(scrolledwindow2), lista_agenda);
    gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(lista_agenda), FALSE);
    gtk_tree_view_set_rules_hint(GTK_TREE_VIEW(lista_agenda), TRUE);
    Nombrar(lista_agenda, "Contactos");

    GtkWidget *hbox10 = Empaquetar(vbox9, gtk_hbox_new(FALSE, 0), FALSE, FALSE, 0);
    GtkWidget *hseparator5 = Empaquetar(hbox10, gtk_hseparator_new(), TRUE, TRUE, 0);
    GtkWidget *boton_conectar = Boton_Con_Borde(hbox10, 10);
    Cara_Boton conectar = Crear_Cara(boton_conectar, "gtk-network", "Conectar");
    GtkWidget *boton_cancelar_agenda = Boton_Con_Borde(hbox10, 10);
    Cara_Boton cancelar = Crear_Cara(boton_cancelar_agenda, "gtk-cancel", "Cancelar");

    g_signal_connect(ventana, "show", G_CALLBACK(ventana_agenda_show), NULL);
    g_signal_connect(ventana, "delete_event", G_CALLBACK(ventana_agenda_delete_event), NULL);
    g_signal_connect(boton_anhadir_contacto, "clicked", G_CALLBACK(boton_anhadir_contacto_clicked), NULL);
    g_signal_connect(boton_eliminar_contacto, "clicked", G_CALLBACK(boton_eliminar_contacto_clicked), NULL);
    g_signal_connect(boton_conectar, "clicked", G_CALLBACK(boton_conectar_clicked), NULL);
    g_signal_connect(boton_cancelar_agenda, "clicked", G_CALLBACK(boton_cancelar_agenda_clicked), NULL);

    // lookup_widget searches the topmost widget for these names, so the handlers depend on the
    // text "lista_agenda" here. A name changed in one place alone ends in a NULL widget and a
    // warning.
    Registrar(ventana, "ventana_agenda",
              {{vbox9, "vbox9"},
               {label16, "label16"},
               {vbox11, "vbox11"},
               {hbox20, "hbox20"},
               {hseparator9, "hseparator9"},
               {boton_anhadir_contacto, "boton_anhadir_contacto"},
               {anhadir.alineacion, "alignment9"},
               {anhadir.caja, "hbox13"},
               {anhadir.imagen, "image12"},
               {anhadir.etiqueta, "label19"},
               {boton_eliminar_contacto, "boton_eliminar_contacto"},
               {eliminar.alineacion, "alignment14"},
               {eliminar.caja, "hbox21"},
               {eliminar.imagen, "image17"},
               {eliminar.etiqueta, "label24"},
               {scrolledwindow2, "scrolledwindow2"},
               {lista_agenda, "lista_agenda"},
               {hbox10, "hbox10"},
               {hseparator5, "hseparator5"},
               {boton_conectar, "boton_conectar"},
               {conectar.alineacion, "alignment8"},
               {conectar.caja, "hbox12"},
               {conectar.imagen, "image11"},
               {conectar.etiqueta, "label18"},
               {boton_cancelar_agenda, "boton_cancelar_agenda"},
               {cancelar.alineacion, "alignment7"},
               {cancelar.caja, "hbox11"},
               {cancelar.imagen, "image10"},
               {cancelar.etiqueta, "label17"}});
    return ventana;
}

GtkWidget *create_ventana_anhadir()
{
    GtkWidget *ventana = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(ventana), "Añadir Peer");
    gtk_window_set_position(GTK_WINDOW(ventana), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(ventana), FALSE);

    GtkWidget *vbox3 = Mostrar(gtk_vbox_new(FALSE, 0));
    gtk_container_add(GTK_CONTAINER(ventana), vbox3);
    GtkWidget *label5 = Empaquetar(vbox3, Etiqueta_Marcada("<b><i>Añadir nuevo Peer</i></b>"), FALSE, FALSE, 0);

    GtkWidget *table2 = Empaquetar(vbox3, gtk_table_new(2, 2, FALSE), TRUE, TRUE, 0);
    gtk_container_set_border_width(GTK_CONTAINER(table2), 14);
    // The two numbers after the widget are the column and the row: 0, 0 puts the label top left,
    // and the entry it describes goes at 1, 0.
    GtkWidget *label3 = Adjuntar(table2, Etiqueta_Marcada("<b>IP:</b>"), 0, 0, GTK_FILL, SIN_OPCIONES, 0, 0);
    gtk_label_set_justify(GTK_LABEL(label3), GTK_JUSTIFY_RIGHT);
    gtk_misc_set_alignment(GTK_MISC(label3), 0, 0.5);
    GtkWidget *label4 = Adjuntar(table2, Etiqueta_Marcada("<b>Nick:</b>"), 0, 1, GTK_FILL, SIN_OPCIONES, 0, 0);
    gtk_label_set_justify(GTK_LABEL(label4), GTK_JUSTIFY_CENTER);
    gtk_misc_set_alignment(GTK_MISC(label4), 0, 0.5);
    GtkWidget *Texto_IP =
        Adjuntar(table2, gtk_entry_new(), 1, 0, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL), SIN_OPCIONES, 0, 0);
    GtkWidget *Texto_nombre =
        Adjuntar(table2, gtk_entry_new(), 1, 1, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL), SIN_OPCIONES, 0, 0);
    Nombrar(Texto_IP, "IP");
    Nombrar(Texto_nombre, "Nick");

    GtkWidget *hbox3 = Empaquetar(vbox3, gtk_hbox_new(FALSE, 0), TRUE, TRUE, 0);
    gtk_container_set_border_width(GTK_CONTAINER(hbox3), 6);
    GtkWidget *hseparator1 = Empaquetar(hbox3, gtk_hseparator_new(), TRUE, TRUE, 0);
    GtkWidget *Boton_cancelar = Empaquetar(hbox3, gtk_button_new(), FALSE, FALSE, 6);
    Cara_Boton cancelar = Crear_Cara(Boton_cancelar, "gtk-cancel", "Cancelar");
    GtkWidget *Boton_aceptar = Empaquetar(hbox3, gtk_button_new(), FALSE, FALSE, 0);
    Cara_Boton aceptar = Crear_Cara(Boton_aceptar, "gtk-add", "Aceptar");

    g_signal_connect(ventana, "delete_event", G_CALLBACK(ventana_anhadir_delete_event), NULL);
    g_signal_connect(Boton_cancelar, "clicked", G_CALLBACK(Boton_cancelar_clicked), NULL);
    g_signal_connect(Boton_aceptar, "clicked", G_CALLBACK(Boton_aceptar_clicked), NULL);

    // The handlers look up "Texto_IP" and "Texto_nombre". The preferences window uses the second
    // name too, without a clash, since the names are kept per window.
    Registrar(ventana, "ventana_anhadir",
              {{vbox3, "vbox3"},
               {label5, "label5"},
               {table2, "table2"},
               {label3, "label3"},
               {label4, "label4"},
               {Texto_IP, "Texto_IP"},
               {Texto_nombre, "Texto_nombre"},
               {hbox3, "hbox3"},
               {hseparator1, "hseparator1"},
               {Boton_cancelar, "Boton_cancelar"},
               {cancelar.alineacion, "alignment3"},
               {cancelar.caja, "hbox4"},
               {cancelar.imagen, "image3"},
               {cancelar.etiqueta, "label6"},
               {Boton_aceptar, "Boton_aceptar"},
               {aceptar.alineacion, "alignment4"},
               {aceptar.caja, "hbox5"},
               {aceptar.imagen, "image4"},
               {aceptar.etiqueta, "label7"}});
    return ventana;
}

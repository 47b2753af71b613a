#include "vista_historial.hpp"

#include <initializer_list>
#include <utility>

#include "configuracion.hpp"
#include "enmarcado.hpp"
#include "historial.hpp"
#include "historial_busqueda.hpp"
#include "historial_lineas.hpp"
#include "net.hpp"
#include "support.hpp"
#include "util.hpp"
#include "conversacion.hpp"

// ---- Notices, keeping lines and the settings ----

static void Avisar(const char *texto)
{
    GtkWidget *dialogo = gtk_message_dialog_new(GTK_WINDOW(Get_Main_Window()), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", texto);
    g_signal_connect_swapped(dialogo, "response", G_CALLBACK(gtk_widget_destroy), dialogo);
    gtk_widget_show(dialogo);
}

void Iniciar_Vista_Historial()
{
    GtkWidget *vista = lookup_widget(Get_Main_Window(), "Texto_conversacion");
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(vista));
    if (gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), ETIQUETA_ANTERIOR) == NULL) {
        GdkColor gris = {0, 0x8000, 0x8000, 0x8000};
        gtk_text_buffer_create_tag(buffer, ETIQUETA_ANTERIOR, "foreground-gdk", &gris, NULL);
    }
    if (Get_Config()->historial)
        Iniciar_Historial(Get_Config()->llave, Mostrar_Anteriores, Avisar);
}

void Seguir_Ajuste_Historial()
{
    // Turned off, the store stays open and is handed nothing: closing it could wait on the disk.
    if (Get_Config()->historial && !Historial_Abierto())
        Iniciar_Historial(Get_Config()->llave, NULL, Avisar);
}

void Anotar_Linea(const char *nick, const char *texto, int propia, int cifrada)
{
    if (Get_Config()->historial)
        Guardar_Linea(Get_Config()->llave, nick, texto, propia, cifrada);
}

int Enlaces_Cifrados()
{
    Tabla_Peers *lista = Get_Lista();
    for (int i = 0; i < lista->num_peers; i++)
        if (!Peer_Cifrado(&lista->peers[i]))
            return 0;
    return lista->num_peers > 0;
}

// ---- The lines before this run ----

static char *Formatear_Momento(gint64 momento, const char *formato)
{
    GDateTime *fecha = g_date_time_new_from_unix_local(momento / G_USEC_PER_SEC);
    if (fecha == NULL)
        return g_strdup("?");
    char *texto = g_date_time_format(fecha, formato);
    g_date_time_unref(fecha);
    return texto;
}

void Mostrar_Anteriores(GPtrArray *lineas)
{
    // A file that opened late holds lines this run has shown already (served again meanwhile):
    // those stay where they are.
    GPtrArray *nuevas = g_ptr_array_new();
    for (guint i = 0; i < lineas->len; i++) {
        auto *linea = (Linea_Historial *)lineas->pdata[i];
        if (!linea->con_autor || !Enmarcado_Ya_Mostrada(linea->autor, linea->secuencia))
            g_ptr_array_add(nuevas, linea);
    }
    Enmarcado_Anteriores_Vistas();
    if (nuevas->len == 0 || Get_Main_Window() == NULL) {
        g_ptr_array_free(nuevas, TRUE);
        return;
    }
    GString *texto = g_string_new(NULL);
    for (guint i = 0; i < nuevas->len; i++) {
        auto *linea = (Linea_Historial *)nuevas->pdata[i];
        char *cuando = Formatear_Momento(linea->momento, "%d/%m %H:%M");
        g_string_append_printf(texto, "[%s] <%s>: %s\n", cuando, linea->nick, linea->texto);
        g_free(cuando);
    }
    g_string_append_printf(texto, "%s\n", SEPARADOR_ANTERIOR);
    // Above whatever this run has shown already: the lines are read while the window opens.
    GtkWidget *vista = lookup_widget(Get_Main_Window(), "Texto_conversacion");
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(vista));
    GtkTextIter inicio;
    gtk_text_buffer_get_start_iter(buffer, &inicio);
    gtk_text_buffer_insert_with_tags_by_name(buffer, &inicio, texto->str, texto->len, ETIQUETA_ANTERIOR, NULL);
    // `inicio` ends up past what went in: a long unbroken word among the earlier lines wraps as in
    // the rest of the conversation.
    Partir_Palabras_Largas(0, gtk_text_iter_get_line(&inicio));
    g_string_free(texto, TRUE);
    g_ptr_array_free(nuevas, TRUE);
    ScrollText();
}

// ---- The window "Historial" ----

static GtkWidget *ventana_historial;
static char *busqueda_actual;     // the search the list shows
static gint64 ultimo_id;          // the last row's, where the next page starts
static int agotada;               // every matching line is in the list
static int cargando;              // a page is being read
static int filas_pagina;          // rows of the page being read so far
static guint fuente_pagina;       // a page to load when the loop is idle
static guint fuente_busqueda;     // a search once typing pauses
static guint fuente_borrado;      // the list read again once a deletion is done

enum { COLUMNA_FECHA, COLUMNA_NICK, COLUMNA_TEXTO, COLUMNAS_HISTORIAL };

constexpr int MS_PAUSA_BUSQUEDA = 250;

GtkWidget *Ventana_Historial() { return ventana_historial; }

static GtkListStore *Modelo_Historial()
{
    GtkWidget *lista = lookup_widget(ventana_historial, "lista_historial");
    return GTK_LIST_STORE(gtk_tree_view_get_model(GTK_TREE_VIEW(lista)));
}

static void Poner_Estado(const char *texto)
{
    gtk_label_set_text(GTK_LABEL(lookup_widget(ventana_historial, "estado_busqueda")), texto);
}

static void Desplazamiento_Cambiado(GtkAdjustment *, gpointer);

// Rows of the page being read, as the search finds them, under those shown. A page shorter than
// asked for ends the list; a file that cannot be read now leaves it as it is, and scrolling tries
// again.
static void Lineas_Halladas(GPtrArray *lineas, Estado_Busqueda estado, gpointer)
{
    if (ventana_historial == NULL)
        return;
    filas_pagina += (int)lineas->len;
    GtkListStore *modelo = Modelo_Historial();
    for (guint i = 0; i < lineas->len; i++) {
        auto *linea = (Linea_Historial *)lineas->pdata[i];
        char *cuando = Formatear_Momento(linea->momento, "%d/%m/%Y %H:%M");
        GtkTreeIter iter;
        gtk_list_store_append(modelo, &iter);
        gtk_list_store_set(modelo, &iter, COLUMNA_FECHA, cuando, COLUMNA_NICK, linea->nick, COLUMNA_TEXTO, linea->texto,
                           -1);
        g_free(cuando);
        ultimo_id = linea->id;
    }
    if (estado == BUSQUEDA_SIGUE)
        return;
    cargando = 0;
    agotada = estado == BUSQUEDA_HECHA && filas_pagina < LINEAS_POR_PAGINA;
    Poner_Estado(estado == BUSQUEDA_HECHA ? "" : "No se puede leer el historial ahora.");
    if (estado == BUSQUEDA_HECHA)
        Desplazamiento_Cambiado(NULL, NULL);  // the list may still end within sight
}

// The next page under the rows shown, read off the main loop.
static void Cargar_Pagina()
{
    cargando = 1;
    filas_pagina = 0;
    Poner_Estado("Buscando\u2026");
    Buscar_En_Segundo_Plano(Get_Config()->llave, busqueda_actual != NULL ? busqueda_actual : "", ultimo_id,
                            LINEAS_POR_PAGINA, Lineas_Halladas, NULL);
}

// Within half a page of the end of what is loaded, or all of it in view: the next page.
static gboolean Pagina_Pendiente(gpointer)
{
    fuente_pagina = 0;
    if (ventana_historial == NULL || agotada || cargando)
        return G_SOURCE_REMOVE;
    GtkAdjustment *ajuste = gtk_scrolled_window_get_vadjustment(
        GTK_SCROLLED_WINDOW(lookup_widget(ventana_historial, "scroll_historial")));
    if (ajuste->value + ajuste->page_size >= ajuste->upper - ajuste->page_size / 2)
        Cargar_Pagina();
    return G_SOURCE_REMOVE;
}

// Looked at once the list has laid out its rows (the view measures them in idle steps of higher
// priority), so a half-measured list never asks for a page the user has not scrolled to.
static void Desplazamiento_Cambiado(GtkAdjustment *, gpointer)
{
    if (!agotada && !cargando && fuente_pagina == 0)
        fuente_pagina = g_idle_add_full(G_PRIORITY_LOW, Pagina_Pendiente, NULL, NULL);
}

static void Nueva_Busqueda()
{
    g_free(busqueda_actual);
    busqueda_actual = g_strdup(gtk_entry_get_text(GTK_ENTRY(lookup_widget(ventana_historial, "entrada_busqueda"))));
    gtk_list_store_clear(Modelo_Historial());
    ultimo_id = 0;
    agotada = 0;
    GtkAdjustment *ajuste = gtk_scrolled_window_get_vadjustment(
        GTK_SCROLLED_WINDOW(lookup_widget(ventana_historial, "scroll_historial")));
    gtk_adjustment_set_value(ajuste, 0);
    Cargar_Pagina();
}

static void Quitar_Fuente(guint *fuente)
{
    if (*fuente != 0)
        g_source_remove(*fuente);
    *fuente = 0;
}

static gboolean Busqueda_Pendiente(gpointer)
{
    fuente_busqueda = 0;
    Nueva_Busqueda();
    return G_SOURCE_REMOVE;
}

static void Busqueda_Cambiada(GtkEditable *, gpointer)
{
    Quitar_Fuente(&fuente_busqueda);
    fuente_busqueda = g_timeout_add(MS_PAUSA_BUSQUEDA, Busqueda_Pendiente, NULL);
}

static void Busqueda_Activada(GtkEntry *, gpointer)
{
    Quitar_Fuente(&fuente_busqueda);
    Nueva_Busqueda();
}

static void Ventana_Historial_Destruida(GtkObject *, gpointer)
{
    ventana_historial = NULL;
    Cancelar_Busqueda();
    cargando = 0;
    Quitar_Fuente(&fuente_pagina);
    Quitar_Fuente(&fuente_busqueda);
    Quitar_Fuente(&fuente_borrado);
    g_clear_pointer(&busqueda_actual, g_free);
}

static void Anhadir_Columna(GtkWidget *lista, const char *titulo, int columna, gboolean expandir)
{
    GtkCellRenderer *celda = gtk_cell_renderer_text_new();
    if (expandir)
        g_object_set(celda, "ellipsize", PANGO_ELLIPSIZE_END, NULL);
    GtkTreeViewColumn *vista = gtk_tree_view_column_new_with_attributes(titulo, celda, "text", columna, NULL);
    gtk_tree_view_column_set_resizable(vista, TRUE);
    gtk_tree_view_column_set_expand(vista, expandir);
    gtk_tree_view_append_column(GTK_TREE_VIEW(lista), vista);
}

GtkWidget *create_ventana_historial()
{
    GtkWidget *ventana = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(ventana), "Historial");
    gtk_window_set_position(GTK_WINDOW(ventana), GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(GTK_WINDOW(ventana), 620, 420);

    GtkWidget *caja = gtk_vbox_new(FALSE, 6);
    gtk_container_set_border_width(GTK_CONTAINER(caja), 8);
    gtk_container_add(GTK_CONTAINER(ventana), caja);
    GtkWidget *fila = gtk_hbox_new(FALSE, 6);
    gtk_box_pack_start(GTK_BOX(caja), fila, FALSE, FALSE, 0);
    GtkWidget *etiqueta = gtk_label_new_with_mnemonic("Buscar:");
    gtk_box_pack_start(GTK_BOX(fila), etiqueta, FALSE, FALSE, 0);
    GtkWidget *entrada = gtk_entry_new();
    gtk_label_set_mnemonic_widget(GTK_LABEL(etiqueta), entrada);
    gtk_box_pack_start(GTK_BOX(fila), entrada, TRUE, TRUE, 0);
    atk_object_set_name(gtk_widget_get_accessible(entrada), "Buscar");

    GtkWidget *scroll = gtk_scrolled_window_new(NULL, NULL);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
    gtk_box_pack_start(GTK_BOX(caja), scroll, TRUE, TRUE, 0);
    GtkWidget *estado = gtk_label_new("");
    gtk_misc_set_alignment(GTK_MISC(estado), 0, 0.5);
    gtk_box_pack_start(GTK_BOX(caja), estado, FALSE, FALSE, 0);
    atk_object_set_name(gtk_widget_get_accessible(estado), "Estado de la búsqueda");
    GtkListStore *modelo = gtk_list_store_new(COLUMNAS_HISTORIAL, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
    GtkWidget *lista = gtk_tree_view_new_with_model(GTK_TREE_MODEL(modelo));
    g_object_unref(modelo);
    gtk_tree_view_set_rules_hint(GTK_TREE_VIEW(lista), TRUE);
    Anhadir_Columna(lista, "Fecha", COLUMNA_FECHA, FALSE);
    Anhadir_Columna(lista, "Nick", COLUMNA_NICK, FALSE);
    Anhadir_Columna(lista, "Línea", COLUMNA_TEXTO, TRUE);
    gtk_container_add(GTK_CONTAINER(scroll), lista);
    atk_object_set_name(gtk_widget_get_accessible(lista), "Líneas");

    GtkWidget *botones = gtk_hbutton_box_new();
    gtk_button_box_set_layout(GTK_BUTTON_BOX(botones), GTK_BUTTONBOX_END);
    gtk_box_pack_start(GTK_BOX(caja), botones, FALSE, FALSE, 0);
    GtkWidget *cerrar = gtk_button_new_with_mnemonic("Cerrar");
    gtk_button_set_image(GTK_BUTTON(cerrar), gtk_image_new_from_stock(GTK_STOCK_CLOSE, GTK_ICON_SIZE_BUTTON));
    gtk_container_add(GTK_CONTAINER(botones), cerrar);
    gtk_widget_show_all(caja);

    GtkAdjustment *ajuste = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll));
    g_signal_connect(ajuste, "value-changed", G_CALLBACK(Desplazamiento_Cambiado), NULL);
    g_signal_connect(ajuste, "changed", G_CALLBACK(Desplazamiento_Cambiado), NULL);
    g_signal_connect(entrada, "changed", G_CALLBACK(Busqueda_Cambiada), NULL);
    g_signal_connect(entrada, "activate", G_CALLBACK(Busqueda_Activada), NULL);
    g_signal_connect_swapped(cerrar, "clicked", G_CALLBACK(gtk_widget_destroy), ventana);

    g_object_set_data(G_OBJECT(ventana), "ventana_historial", ventana);
    for (const auto &[widget, nombre] : std::initializer_list<std::pair<GtkWidget *, const char *>>{
             {caja, "caja_historial"},
             {fila, "fila_busqueda"},
             {etiqueta, "etiqueta_busqueda"},
             {entrada, "entrada_busqueda"},
             {scroll, "scroll_historial"},
             {lista, "lista_historial"},
             {estado, "estado_busqueda"},
             {botones, "botones_historial"},
             {cerrar, "boton_cerrar_historial"}})
        g_object_set_data_full(G_OBJECT(ventana), nombre, g_object_ref(widget), g_object_unref);
    return ventana;
}

void menu_historial_activate(GtkMenuItem *, gpointer)
{
    if (ventana_historial != NULL) {
        gtk_window_present(GTK_WINDOW(ventana_historial));
        return;
    }
    ventana_historial = create_ventana_historial();
    g_signal_connect(ventana_historial, "destroy", G_CALLBACK(Ventana_Historial_Destruida), NULL);
    gtk_window_set_transient_for(GTK_WINDOW(ventana_historial), GTK_WINDOW(Get_Main_Window()));
    Nueva_Busqueda();
    gtk_widget_show(ventana_historial);
}

// ---- Deleting ----

static gboolean Borrado_Hecho(gpointer)
{
    if (Lineas_En_Espera() > 0)
        return G_SOURCE_CONTINUE;
    fuente_borrado = 0;
    if (ventana_historial != NULL)
        Nueva_Busqueda();
    return G_SOURCE_REMOVE;
}

static void Respuesta_Borrar(GtkDialog *dialogo, gint respuesta, gpointer)
{
    gtk_widget_destroy(GTK_WIDGET(dialogo));
    if (respuesta != GTK_RESPONSE_YES)
        return;
    // Turned off, the lines of earlier runs are still there to delete.
    if (!Historial_Abierto())
        Iniciar_Historial(Get_Config()->llave, NULL, Avisar);
    Borrar_Historial(Get_Config()->llave);
    if (ventana_historial != NULL) {
        Cancelar_Busqueda();
        cargando = 0;
        gtk_list_store_clear(Modelo_Historial());
        agotada = 1;
        Quitar_Fuente(&fuente_borrado);
        fuente_borrado = g_timeout_add(100, Borrado_Hecho, NULL);
    }
}

void Confirmar_Borrar_Historial(GtkWidget *padre)
{
    GtkWidget *dialogo =
        gtk_message_dialog_new(GTK_WINDOW(padre), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                               GTK_BUTTONS_YES_NO, "¿Borrar el historial de esta conversación?");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialogo), "Se borran de este equipo todas las líneas guardadas con esta clave del grupo.");
    g_signal_connect(dialogo, "response", G_CALLBACK(Respuesta_Borrar), NULL);
    gtk_widget_show(dialogo);
}

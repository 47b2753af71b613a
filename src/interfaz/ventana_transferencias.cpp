#include "ventana_transferencias.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "armado.hpp"
#include "configuracion.hpp"
#include "support.hpp"
#include "util.hpp"
#include "ventanas.hpp"

int estado_ventana_transferencias;
GtkWidget *ventana_transferencias;

static Acciones_Transferencias acciones;
static int hay_acciones;

void Set_Acciones_Transferencias(const Acciones_Transferencias *a)
{
    hay_acciones = a != NULL;
    acciones = a != NULL ? *a : Acciones_Transferencias{};
}

const Acciones_Transferencias *Get_Acciones_Transferencias() { return hay_acciones ? &acciones : NULL; }

// ---- The rows ----

// A row's buttons, in the order they are packed.
enum Boton_Fila { GUARDAR, GUARDAR_COMO, RECHAZAR, PAUSAR, CANCELAR, ABRIR_CARPETA, NUM_BOTONES };

static const struct {
    const char *nombre, *texto;
} botones_fila[NUM_BOTONES] = {
    {"boton_guardar", "Guardar"},   {"boton_guardar_como", "Guardar como…"}, {"boton_rechazar", "Rechazar"},
    {"boton_pausar", "Pausar"},     {"boton_cancelar", "Cancelar"},          {"boton_abrir_carpeta", "Abrir carpeta"},
};

// Which buttons apply to a row in each state; "Abrir carpeta" also needs the row's folder.
static const bool aplica[][NUM_BOTONES] = {
    /* OFRECIDA   */ {true, true, true, false, false, false},
    /* EN_CURSO   */ {false, false, false, true, true, true},
    /* PAUSADA    */ {false, false, false, true, true, true},
    /* TERMINADA  */ {false, false, false, false, false, true},
    /* RECHAZADA  */ {false, false, false, false, false, false},
    /* FALLIDA    */ {false, false, false, false, false, false},
    /* PROPIA     */ {false, false, false, false, true, true},
    /* PREPARANDO */ {false, false, false, false, true, true},
};

// The widgets of a row while the window is open.
struct Widgets_Fila {
    GtkWidget *caja, *nombre, *tamanho, *remitente, *barra, *detalle, *separador;
    GtkWidget *botones[NUM_BOTONES];
};

// A row as the room's side last put it, and its widgets (all NULL while the window is closed).
struct Fila_Guardada {
    Fila_Transferencia datos;
    Widgets_Fila w;
};

static GPtrArray *filas;      // Fila_Guardada *, in the order they came
static GHashTable *por_id;    // id -> Fila_Guardada *

static guint Hash_Id(gconstpointer id)
{
    guint h;
    memcpy(&h, id, sizeof h);  // the ids are random
    return h;
}

static gboolean Igual_Id(gconstpointer a, gconstpointer b) { return memcmp(a, b, LONG_ID_FILA) == 0; }

static void Preparar_Filas()
{
    if (filas != NULL)
        return;
    filas = g_ptr_array_new();
    por_id = g_hash_table_new(Hash_Id, Igual_Id);
}

static Fila_Guardada *Buscar(const guint8 *id)
{
    Preparar_Filas();
    return (Fila_Guardada *)g_hash_table_lookup(por_id, id);
}

// Time left in words: "45 s", "3 min 20 s", "2 h 05 min".
static void Texto_Tiempo(double segundos, char *area, std::size_t tam)
{
    guint64 s = (guint64)ceil(segundos);
    if (s < 60)
        g_snprintf(area, tam, "%u s", (unsigned)s);
    else if (s < 3600)
        g_snprintf(area, tam, "%u min %u s", (unsigned)(s / 60), (unsigned)(s % 60));
    else if (s < 100 * 3600)
        g_snprintf(area, tam, "%u h %02u min", (unsigned)(s / 3600), (unsigned)(s % 3600 / 60));
    else
        g_snprintf(area, tam, "más de 99 h");
}

static int Porcentaje(const Fila_Transferencia *f)
{
    if (f->tamanho == 0)
        return f->estado == TRANSFERENCIA_TERMINADA ? 100 : 0;
    guint64 hechos = MIN(f->hechos, f->tamanho);
    return (int)((unsigned __int128)hechos * 100 / f->tamanho);
}

void Texto_Progreso(const Fila_Transferencia *f, char *area, std::size_t tam)
{
    int por_ciento = Porcentaje(f);
    char ritmo[TAM_TEXTO_TAMANHO];
    Texto_Tamanho((unsigned long long)MAX(f->bytes_por_segundo, 0.0), ritmo, sizeof ritmo);
    switch (f->estado) {
    case TRANSFERENCIA_OFRECIDA:
        g_snprintf(area, tam, "Sin aceptar");
        break;
    case TRANSFERENCIA_EN_CURSO:
        if (f->bytes_por_segundo >= 1) {
            char queda[32];
            guint64 falta = f->tamanho > f->hechos ? f->tamanho - f->hechos : 0;
            Texto_Tiempo(falta / f->bytes_por_segundo, queda, sizeof queda);
            g_snprintf(area, tam, "%d %% · %s/s · quedan %s", por_ciento, ritmo, queda);
        } else {
            g_snprintf(area, tam, "%d %% · esperando", por_ciento);
        }
        break;
    case TRANSFERENCIA_PAUSADA:
        g_snprintf(area, tam, "%d %% · en pausa", por_ciento);
        break;
    case TRANSFERENCIA_TERMINADA:
        g_snprintf(area, tam, "Terminado");
        break;
    case TRANSFERENCIA_RECHAZADA:
        g_snprintf(area, tam, "Rechazado");
        break;
    case TRANSFERENCIA_FALLIDA:
        g_snprintf(area, tam, "Fallido");
        break;
    case TRANSFERENCIA_PROPIA:
        if (f->bytes_por_segundo >= 1)
            g_snprintf(area, tam, "Ofrecido · enviando a %s/s", ritmo);
        else
            g_snprintf(area, tam, "Ofrecido");
        break;
    case TRANSFERENCIA_PREPARANDO:
        g_snprintf(area, tam, "Preparando · %d %%", por_ciento);
        break;
    default:
        g_snprintf(area, tam, "%d %%", por_ciento);
    }
}

// Each of these draws again only when the text differs from the one shown.
static void Poner_Etiqueta(GtkWidget *etiqueta, const char *texto)
{
    if (strcmp(gtk_label_get_text(GTK_LABEL(etiqueta)), texto) != 0)
        gtk_label_set_text(GTK_LABEL(etiqueta), texto);
}

static void Poner_Nombre_Visible(GtkWidget *etiqueta, const char *formato, const char *nombre)
{
    char *visible = Nombre_Visible(nombre);
    char *texto = g_strdup_printf(formato, visible);
    Poner_Etiqueta(etiqueta, texto);
    g_free(texto);
    g_free(visible);
}

static void Pintar_Fila(Fila_Guardada *fila)
{
    const Fila_Transferencia *f = &fila->datos;
    Widgets_Fila *w = &fila->w;
    if (w->caja == NULL)
        return;
    Poner_Nombre_Visible(w->nombre, "%s", f->nombre);
    char tamanho[TAM_TEXTO_TAMANHO];
    Poner_Etiqueta(w->tamanho, Texto_Tamanho(f->tamanho, tamanho, sizeof tamanho));
    Poner_Nombre_Visible(w->remitente, "de %s", f->remitente);
    Poner_Nombre_Visible(w->detalle, "%s", f->detalle);
    if (gtk_widget_get_visible(w->detalle) != (f->detalle[0] != '\0'))
        gtk_widget_set_visible(w->detalle, f->detalle[0] != '\0');

    char progreso[128];
    Texto_Progreso(f, progreso, sizeof progreso);
    const char *antes = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(w->barra));
    if (antes == NULL || strcmp(antes, progreso) != 0)
        gtk_progress_bar_set_text(GTK_PROGRESS_BAR(w->barra), progreso);
    double fraccion = f->estado == TRANSFERENCIA_TERMINADA ? 1.0 : Porcentaje(f) / 100.0;
    if (gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w->barra)) != fraccion)
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w->barra), fraccion);

    int estado = (int)f->estado;
    bool valido = estado >= 0 && estado < (int)G_N_ELEMENTS(aplica);
    for (int b = 0; b < NUM_BOTONES; b++) {
        bool sensible = valido && aplica[estado][b] && (b != ABRIR_CARPETA || f->carpeta[0] != '\0');
        if (gtk_widget_get_sensitive(w->botones[b]) != sensible)
            gtk_widget_set_sensitive(w->botones[b], sensible);
    }
    const char *pausar = f->estado == TRANSFERENCIA_PAUSADA ? "Reanudar" : "Pausar";
    if (strcmp(gtk_button_get_label(GTK_BUTTON(w->botones[PAUSAR])), pausar) != 0)
        gtk_button_set_label(GTK_BUTTON(w->botones[PAUSAR]), pausar);
}

// ---- The buttons ----

static void Elegida_Carpeta(GtkDialog *dialogo, gint respuesta, gpointer)
{
    const guint8 *id = (const guint8 *)g_object_get_data(G_OBJECT(dialogo), "id");
    if (respuesta == GTK_RESPONSE_ACCEPT && acciones.guardar != NULL) {
        char *carpeta = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialogo));
        if (carpeta != NULL)
            acciones.guardar(id, carpeta);
        g_free(carpeta);
    }
    gtk_widget_destroy(GTK_WIDGET(dialogo));
}

// "Guardar como…": a folder chooser; the row may go while it is open, so it keeps the id.
static void Elegir_Carpeta(const guint8 *id)
{
    char *carpeta = Carpeta_Descargas_En_Uso();
    GtkWidget *dialogo = Selector_Carpeta(ventana_transferencias, "Guardar en…", "Guardar", carpeta);
    g_free(carpeta);
    g_object_set_data_full(G_OBJECT(dialogo), "id", g_memdup2(id, LONG_ID_FILA), g_free);
    g_signal_connect(dialogo, "response", G_CALLBACK(Elegida_Carpeta), NULL);
    gtk_widget_show(dialogo);
}

static void Abrir_Carpeta(const char *carpeta)
{
    char *uri = g_filename_to_uri(carpeta, NULL, NULL);
    GError *error = NULL;
    if (uri == NULL || !gtk_show_uri(gtk_widget_get_screen(ventana_transferencias), uri, GDK_CURRENT_TIME, &error)) {
        printf("No se pudo abrir la carpeta: %s\n", error != NULL ? error->message : "ruta no valida");
        fflush(stdout);
        Mostrar_Aviso(GTK_MESSAGE_ERROR, "No se pudo abrir la carpeta.");
    }
    g_clear_error(&error);
    g_free(uri);
}

static void Boton_Fila_clicked(GtkButton *boton, gpointer datos)
{
    Fila_Guardada *fila = (Fila_Guardada *)datos;
    const guint8 *id = fila->datos.id;
    int cual = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(boton), "boton"));
    void (*accion)(const guint8 *) = NULL;
    switch (cual) {
    case GUARDAR:
        if (acciones.guardar != NULL)
            acciones.guardar(id, NULL);
        return;
    case GUARDAR_COMO:
        Elegir_Carpeta(id);
        return;
    case ABRIR_CARPETA:
        Abrir_Carpeta(fila->datos.carpeta);
        return;
    case RECHAZAR:
        accion = acciones.rechazar;
        break;
    case PAUSAR:
        accion = fila->datos.estado == TRANSFERENCIA_PAUSADA ? acciones.reanudar : acciones.pausar;
        break;
    case CANCELAR:
        accion = acciones.cancelar;
        break;
    }
    if (accion != NULL)
        accion(id);
}

// ---- Rows in the window ----

static GtkWidget *Lista() { return lookup_widget(ventana_transferencias, "lista_transferencias"); }

static void Ver_Vacia()
{
    gtk_widget_set_visible(lookup_widget(ventana_transferencias, "etiqueta_vacia"), filas->len == 0);
}

static GtkWidget *Etiqueta_Fila(GtkWidget *caja, gboolean expand, PangoEllipsizeMode corte)
{
    GtkWidget *etiqueta = Empaquetar(caja, gtk_label_new(""), expand, TRUE, 4);
    gtk_misc_set_alignment(GTK_MISC(etiqueta), 0, 0.5);
    gtk_label_set_ellipsize(GTK_LABEL(etiqueta), corte);
    return etiqueta;
}

static void Crear_Widgets_Fila(Fila_Guardada *fila)
{
    Widgets_Fila *w = &fila->w;
    w->caja = Empaquetar(Lista(), gtk_vbox_new(FALSE, 2), FALSE, FALSE, 0);
    gtk_container_set_border_width(GTK_CONTAINER(w->caja), 4);
    GtkWidget *cabecera = Empaquetar(w->caja, gtk_hbox_new(FALSE, 0), FALSE, FALSE, 0);
    w->nombre = Etiqueta_Fila(cabecera, TRUE, PANGO_ELLIPSIZE_MIDDLE);
    PangoAttrList *negrita = pango_attr_list_new();
    pango_attr_list_insert(negrita, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    gtk_label_set_attributes(GTK_LABEL(w->nombre), negrita);
    pango_attr_list_unref(negrita);
    w->tamanho = Etiqueta_Fila(cabecera, FALSE, PANGO_ELLIPSIZE_NONE);
    w->remitente = Etiqueta_Fila(cabecera, FALSE, PANGO_ELLIPSIZE_END);
    gtk_label_set_max_width_chars(GTK_LABEL(w->remitente), 24);
    w->barra = Empaquetar(w->caja, gtk_progress_bar_new(), FALSE, FALSE, 0);
    // A line of its own, shown only when there is something to say.
    w->detalle = Etiqueta_Fila(w->caja, FALSE, PANGO_ELLIPSIZE_END);
    // The buttons to the right, under the bar.
    GtkWidget *derecha = Empaquetar(w->caja, gtk_alignment_new(1, 0.5, 0, 0), FALSE, FALSE, 0);
    GtkWidget *pie = Mostrar(gtk_hbox_new(FALSE, 2));
    gtk_container_add(GTK_CONTAINER(derecha), pie);
    for (int b = 0; b < NUM_BOTONES; b++) {
        w->botones[b] = Empaquetar(pie, gtk_button_new_with_label(botones_fila[b].texto), FALSE, FALSE, 0);
        g_object_set_data(G_OBJECT(w->botones[b]), "boton", GINT_TO_POINTER(b));
        g_signal_connect(w->botones[b], "clicked", G_CALLBACK(Boton_Fila_clicked), fila);
    }
    w->separador = Empaquetar(Lista(), gtk_hseparator_new(), FALSE, FALSE, 0);
    Pintar_Fila(fila);
}

static void Destruir_Widgets_Fila(Fila_Guardada *fila)
{
    if (fila->w.caja != NULL) {
        gtk_widget_destroy(fila->w.caja);
        gtk_widget_destroy(fila->w.separador);
    }
    fila->w = Widgets_Fila{};
}

void Transferencias_Poner(const Fila_Transferencia *f)
{
    Fila_Guardada *fila = Buscar(f->id);
    if (fila == NULL) {
        fila = g_new0(Fila_Guardada, 1);
        fila->datos = *f;
        g_ptr_array_add(filas, fila);
        g_hash_table_insert(por_id, fila->datos.id, fila);
        if (estado_ventana_transferencias) {
            Crear_Widgets_Fila(fila);
            Ver_Vacia();
        }
        return;
    }
    fila->datos = *f;
    Pintar_Fila(fila);
}

void Transferencias_Quitar(const guint8 *id)
{
    Fila_Guardada *fila = Buscar(id);
    if (fila == NULL)
        return;
    Destruir_Widgets_Fila(fila);
    g_hash_table_remove(por_id, fila->datos.id);
    g_ptr_array_remove(filas, fila);
    g_free(fila);
    if (estado_ventana_transferencias)
        Ver_Vacia();
}

GtkWidget *Widget_Fila_Transferencia(const guint8 *id, const char *nombre)
{
    Fila_Guardada *fila = Buscar(id);
    if (fila == NULL || fila->w.caja == NULL)
        return NULL;
    Widgets_Fila *w = &fila->w;
    const struct {
        const char *nombre;
        GtkWidget *widget;
    } nombrados[] = {{"etiqueta_nombre", w->nombre}, {"etiqueta_tamanho", w->tamanho},
                     {"etiqueta_remitente", w->remitente}, {"barra", w->barra}, {"etiqueta_detalle", w->detalle}};
    for (const auto &n : nombrados)
        if (strcmp(n.nombre, nombre) == 0)
            return n.widget;
    for (int b = 0; b < NUM_BOTONES; b++)
        if (strcmp(botones_fila[b].nombre, nombre) == 0)
            return w->botones[b];
    return NULL;
}

// ---- The window ----

static void ventana_transferencias_show(GtkWidget *, gpointer)
{
    Preparar_Filas();
    for (guint i = 0; i < filas->len; i++) {
        Fila_Guardada *fila = (Fila_Guardada *)g_ptr_array_index(filas, i);
        if (fila->w.caja == NULL)
            Crear_Widgets_Fila(fila);
    }
    Ver_Vacia();
}

static void ventana_transferencias_destroy(GtkObject *, gpointer)
{
    estado_ventana_transferencias = 0;
    Preparar_Filas();
    for (guint i = 0; i < filas->len; i++)
        ((Fila_Guardada *)g_ptr_array_index(filas, i))->w = Widgets_Fila{};
}

static void boton_cerrar_transferencias_clicked(GtkButton *, gpointer)
{
    Cerrar_Ventana(&estado_ventana_transferencias, ventana_transferencias);
}

void Mostrar_Transferencias()
{
    Abrir_Ventana(&estado_ventana_transferencias, &ventana_transferencias, create_ventana_transferencias,
                  gtk_widget_show);
}

void Mostrar_Transferencia(const guint8 *id)
{
    Mostrar_Transferencias();
    Fila_Guardada *fila = Buscar(id);
    if (fila == NULL || fila->w.caja == NULL)
        return;
    // The focus on one of its buttons scrolls the list to it.
    for (int b = 0; b < NUM_BOTONES; b++)
        if (gtk_widget_get_sensitive(fila->w.botones[b])) {
            gtk_widget_grab_focus(fila->w.botones[b]);
            break;
        }
}

GtkWidget *create_ventana_transferencias()
{
    GtkWidget *ventana = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(ventana), "Transferencias");
    gtk_window_set_position(GTK_WINDOW(ventana), GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(GTK_WINDOW(ventana), 660, 440);

    GtkWidget *caja = Mostrar(gtk_vbox_new(FALSE, 0));
    gtk_container_add(GTK_CONTAINER(ventana), caja);
    GtkWidget *desplazable = Empaquetar(caja, gtk_scrolled_window_new(NULL, NULL), TRUE, TRUE, 0);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(desplazable), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_container_set_border_width(GTK_CONTAINER(desplazable), 6);
    GtkWidget *lista = gtk_vbox_new(FALSE, 0);
    gtk_scrolled_window_add_with_viewport(GTK_SCROLLED_WINDOW(desplazable), Mostrar(lista));
    GtkWidget *vista = gtk_bin_get_child(GTK_BIN(desplazable));
    // A row whose button takes the focus is scrolled into view.
    gtk_container_set_focus_vadjustment(GTK_CONTAINER(lista),
                                        gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(desplazable)));
    Nombrar(lista, "Transferencias");
    GtkWidget *vacia = Empaquetar(lista, gtk_label_new("No hay transferencias."), FALSE, FALSE, 20);

    GtkWidget *pie = Empaquetar(caja, gtk_hbox_new(FALSE, 0), FALSE, FALSE, 0);
    GtkWidget *separador = Empaquetar(pie, gtk_hseparator_new(), TRUE, TRUE, 0);
    GtkWidget *boton_cerrar = Boton_Con_Borde(pie, 6);
    Cara_Boton cerrar = Crear_Cara(boton_cerrar, "gtk-close", "Cerrar");

    g_signal_connect(ventana, "show", G_CALLBACK(ventana_transferencias_show), NULL);
    g_signal_connect(ventana, "destroy", G_CALLBACK(ventana_transferencias_destroy), NULL);
    g_signal_connect(boton_cerrar, "clicked", G_CALLBACK(boton_cerrar_transferencias_clicked), NULL);

    Registrar(ventana, "ventana_transferencias",
              {{caja, "caja_transferencias"},
               {desplazable, "desplazable_transferencias"},
               {vista, "vista_transferencias"},
               {lista, "lista_transferencias"},
               {vacia, "etiqueta_vacia"},
               {pie, "pie_transferencias"},
               {separador, "separador_transferencias"},
               {boton_cerrar, "boton_cerrar_transferencias"},
               {cerrar.alineacion, "alineacion_cerrar_transferencias"},
               {cerrar.caja, "caja_cerrar_transferencias"},
               {cerrar.imagen, "imagen_cerrar_transferencias"},
               {cerrar.etiqueta, "etiqueta_cerrar_transferencias"}});
    return ventana;
}

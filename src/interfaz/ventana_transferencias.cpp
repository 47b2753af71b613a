/*
 * Keeps the list of file transfers and shows it in a window that may come and go. Each row has one
 * heap record, reached by id through `por_id` and from the list through a hidden pointer column,
 * so the table and the store must gain and lose rows together. Transferencias_Poner and
 * Transferencias_Quitar change both, whether or not the window is open. Clicks go the other way:
 * the selection leads to the record, and its id is handed to a callback in `acciones`. Code that
 * touches the window's widgets first checks `estado_ventana_transferencias`, because the handle is
 * stale once the window is closed.
 */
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
    // NULL clears the callbacks too, since the button handlers test each pointer in `acciones` and
    // never look at `hay_acciones`.
    acciones = a != NULL ? *a : Acciones_Transferencias{};
}

const Acciones_Transferencias *Get_Acciones_Transferencias() { return hay_acciones ? &acciones : NULL; }

// ---- The rows ----

// A row's buttons, in the order they are packed.
enum Boton_Fila { GUARDAR, GUARDAR_COMO, RECHAZAR, PAUSAR, CANCELAR, ABRIR_CARPETA, NUM_BOTONES };

// Indexed by Boton_Fila, so its order must follow that enum. `nombre` is the name the widget is
// registered and looked up under, `texto` its first label.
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

// A row as the room's side last put it, and where it stands in the list.
struct Fila_Guardada {
    // Its `id` is also the key that `por_id` points to, so the record must stay at one address
    // while it is in the table.
    Fila_Transferencia datos;
    GtkTreeIter iter;  // a list store's iters stay valid while the row is there
};

static GtkListStore *modelo;  // lives while the program runs, the window open or not
// Made without destroy functions: neither the keys nor the records are freed by it, and
// Transferencias_Quitar has to do so.
static GHashTable *por_id;    // id -> Fila_Guardada *

static guint Hash_Id(gconstpointer id)
{
    guint h;
    // The first four bytes serve as the hash. They are copied because a byte array need not be
    // aligned for a guint.
    memcpy(&h, id, sizeof h);  // the ids are random
    return h;
}

static gboolean Igual_Id(gconstpointer a, gconstpointer b) { return memcmp(a, b, LONG_ID_FILA) == 0; }

// Makes the store and the table on first need, so rows can be put before the window was ever
// opened. Later calls do nothing.
static void Preparar_Filas()
{
    if (modelo != NULL)
        return;
    // The types go by position and must match Columna_Transferencia: the one G_TYPE_INT is
    // COLUMNA_PORCENTAJE, and the pointer after the enum's columns is COLUMNA_FILA.
    modelo = gtk_list_store_new(NUM_COLUMNAS_TRANSFERENCIA + 1, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                                G_TYPE_STRING, G_TYPE_INT, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_POINTER);
    por_id = g_hash_table_new(Hash_Id, Igual_Id);
}

// The hidden last column: the row's record.
constexpr int COLUMNA_FILA = NUM_COLUMNAS_TRANSFERENCIA;

GtkTreeModel *Modelo_Transferencias()
{
    Preparar_Filas();
    return GTK_TREE_MODEL(modelo);
}

// Returns NULL for an unknown id. Callers also count on it to have made `modelo` and `por_id` by
// the time it returns.
static Fila_Guardada *Buscar(const guint8 *id)
{
    Preparar_Filas();
    return (Fila_Guardada *)g_hash_table_lookup(por_id, id);
}

// Time left in words: "45 s", "3 min 20 s", "2 h 05 min".
static void Texto_Tiempo(double segundos, char *area, std::size_t tam)
{
    // Rounded up, so 0.2 s left reads "1 s" and not "0 s". For 7500 s the hours are 7500 / 3600 =
    // 2 and the minutes 300 / 60 = 5, giving "2 h 05 min".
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
    // An empty file has nothing to divide by: it counts as 0 until its state says it is finished.
    if (f->tamanho == 0)
        return f->estado == TRANSFERENCIA_TERMINADA ? 100 : 0;
    // Held to the size, so a count that overshoots still gives 100 at most.
    guint64 hechos = MIN(f->hechos, f->tamanho);
    // The product is taken in 128 bits because a count above about 1.8e17 bytes times 100 would
    // overflow 64. The division truncates: 999 of 1000 bytes gives 99, so 100 appears only when
    // the whole size is done.
    return (int)((unsigned __int128)hechos * 100 / f->tamanho);
}

void Texto_Progreso(const Fila_Transferencia *f, char *area, std::size_t tam)
{
    int por_ciento = Porcentaje(f);
    char ritmo[TAM_TEXTO_TAMANHO];
    // A negative rate becomes 0 first, as converting it to an unsigned type would not give a
    // usable number.
    Texto_Tamanho((unsigned long long)MAX(f->bytes_por_segundo, 0.0), ritmo, sizeof ritmo);
    switch (f->estado) {
    case TRANSFERENCIA_OFRECIDA:
        g_snprintf(area, tam, "Sin aceptar");
        break;
    case TRANSFERENCIA_EN_CURSO:
        // Below one byte per second the row counts as waiting, which also keeps the division below
        // away from a zero rate.
        if (f->bytes_por_segundo >= 1) {
            char queda[32];
            // These are unsigned, so a count beyond the size would wrap to a huge remainder
            // without this test. With 3000 bytes left at 1000 a second the text ends in "quedan 3
            // s".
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
        // No percentage here: for one's own offer `hechos` counts bytes served, which says nothing
        // of how much is still to go.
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

// The row's texts as the list shows them. g_free each.
struct Textos_Fila {
    char *nombre, *tamanho, *remitente, *progreso, *detalle;
    int porcentaje;
};

// Makes display copies and leaves the record's own texts as they came. `area` is used twice, so
// each result is duplicated before the next one overwrites it.
static Textos_Fila Textos(const Fila_Transferencia *f)
{
    Textos_Fila t;
    t.nombre = Nombre_Visible(f->nombre);
    char area[128];
    t.tamanho = g_strdup(Texto_Tamanho(f->tamanho, area, sizeof area));
    t.remitente = Nombre_Visible(f->remitente);
    Texto_Progreso(f, area, sizeof area);
    t.progreso = g_strdup(area);
    t.detalle = Nombre_Visible(f->detalle);
    // A finished row fills the bar even if its last byte count fell short of the size.
    t.porcentaje = f->estado == TRANSFERENCIA_TERMINADA ? 100 : Porcentaje(f);
    return t;
}

static void Liberar(Textos_Fila *t)
{
    g_free(t->nombre);
    g_free(t->tamanho);
    g_free(t->remitente);
    g_free(t->progreso);
    g_free(t->detalle);
}

// Sets the row's texts, or only those that differ from the ones `antes` gave: a row is drawn again
// only when something of it changed.
static void Pintar_Fila(Fila_Guardada *fila, const Fila_Transferencia *antes)
{
    Textos_Fila t = Textos(&fila->datos);
    // Zeroed so that the table below can read its pointers when there is no earlier state. They
    // are then NULL, and the test on `antes` keeps strcmp from seeing them.
    Textos_Fila v = {};
    if (antes != NULL)
        v = Textos(antes);
    const struct {
        int columna;
        const char *nuevo, *viejo;
    } textos[] = {{COLUMNA_NOMBRE, t.nombre, v.nombre},     {COLUMNA_TAMANHO, t.tamanho, v.tamanho},
                  {COLUMNA_REMITENTE, t.remitente, v.remitente}, {COLUMNA_PROGRESO, t.progreso, v.progreso},
                  {COLUMNA_DETALLE, t.detalle, v.detalle}};
    // What is compared is the text shown, not the raw numbers: going from 41.2 % to 41.7 % leaves
    // "41 %" as it was, and if the rate and time read the same too, the cell is not touched.
    for (const auto &x : textos)
        if (antes == NULL || strcmp(x.nuevo, x.viejo) != 0)
            gtk_list_store_set(modelo, &fila->iter, x.columna, x.nuevo, -1);
    if (antes == NULL || t.porcentaje != v.porcentaje)
        gtk_list_store_set(modelo, &fila->iter, COLUMNA_PORCENTAJE, t.porcentaje, -1);
    // The store keeps its own copies of the strings, so these can go now.
    Liberar(&t);
    if (antes != NULL)
        Liberar(&v);
}

static void Actualizar_Botones();

// ---- The buttons ----

static void Elegida_Carpeta(GtkDialog *dialogo, gint respuesta, gpointer)
{
    // The dialog owns this id, so it must not be used after the destroy at the end. The row it
    // names may be gone by now, and `guardar` gets the id all the same.
    const guint8 *id = (const guint8 *)g_object_get_data(G_OBJECT(dialogo), "id");
    // Any other answer, closing the dialog included, only destroys it. The callback is read now,
    // not when the dialog was opened, so it is the one in force at the answer.
    if (respuesta == GTK_RESPONSE_ACCEPT && acciones.guardar != NULL) {
        char *carpeta = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialogo));
        // NULL when the choice has no local path; nothing is saved then.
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
    // The copy is freed along with the dialog, whichever way that ends.
    g_object_set_data_full(G_OBJECT(dialogo), "id", g_memdup2(id, LONG_ID_FILA), g_free);
    g_signal_connect(dialogo, "response", G_CALLBACK(Elegida_Carpeta), NULL);
    gtk_widget_show(dialogo);
}

static void Abrir_Carpeta(const char *carpeta)
{
    // Gives NULL for a path that is not absolute. Otherwise it escapes what a URI cannot hold,
    // such as spaces.
    char *uri = g_filename_to_uri(carpeta, NULL, NULL);
    GError *error = NULL;
    // When `uri` is NULL the second call is skipped and `error` stays NULL, which is why the
    // message below has a text of its own for that case.
    if (uri == NULL || !gtk_show_uri(gtk_widget_get_screen(ventana_transferencias), uri, GDK_CURRENT_TIME, &error)) {
        printf("No se pudo abrir la carpeta: %s\n", error != NULL ? error->message : "ruta no valida");
        fflush(stdout);
        Mostrar_Aviso(GTK_MESSAGE_ERROR, "No se pudo abrir la carpeta.");
    }
    g_clear_error(&error);
    g_free(uri);
}

// The record of the row selected in the open window, or NULL.
static Fila_Guardada *Fila_Seleccionada()
{
    // Must come first: after a close `ventana_transferencias` still holds the destroyed widget's
    // address.
    if (!estado_ventana_transferencias)
        return NULL;
    GtkWidget *lista = lookup_widget(ventana_transferencias, "lista_transferencias");
    GtkTreeModel *m;
    GtkTreeIter iter;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(lista)), &m, &iter))
        return NULL;
    Fila_Guardada *fila = NULL;
    // This is the record itself, not a copy, and it holds good only until Transferencias_Quitar
    // frees it.
    gtk_tree_model_get(m, &iter, COLUMNA_FILA, &fila, -1);
    return fila;
}

static void Boton_Fila_clicked(GtkButton *boton, gpointer)
{
    Fila_Guardada *fila = Fila_Seleccionada();
    if (fila == NULL)
        return;
    // Points into the record, so it dies with the row. If an action takes the row out, neither
    // `id` nor `fila` may be read after the call; the cases below end right after theirs.
    const guint8 *id = fila->datos.id;
    int cual = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(boton), "boton"));
    void (*accion)(const guint8 *) = NULL;
    switch (cual) {
    case GUARDAR:
        // `guardar` takes a folder as well, so it cannot go through `accion` like the callbacks
        // that take the id alone.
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
        // One button does both jobs. The state is read at the click, and Actualizar_Botones keeps
        // the label in step with it.
        accion = fila->datos.estado == TRANSFERENCIA_PAUSADA ? acciones.reanudar : acciones.pausar;
        break;
    case CANCELAR:
        accion = acciones.cancelar;
        break;
    }
    if (accion != NULL)
        accion(id);
}

// ---- Rows ----

static void Ver_Vacia()
{
    // Counts the table's records rather than asking the view. With the window closed there is no
    // label to set, and Mostrar_Transferencias calls this again on opening.
    if (estado_ventana_transferencias)
        gtk_widget_set_visible(lookup_widget(ventana_transferencias, "etiqueta_vacia"),
                               g_hash_table_size(por_id) == 0);
}

// The buttons follow the selected row's state; with no row selected none applies.
static void Actualizar_Botones()
{
    if (!estado_ventana_transferencias)
        return;
    const Fila_Transferencia *f = NULL;
    if (Fila_Guardada *fila = Fila_Seleccionada())
        f = &fila->datos;
    int estado = f != NULL ? (int)f->estado : -1;
    // -1 stands for no selection, and a state beyond the table's rows also leaves every button
    // off. The rows of `aplica` go by the value of Estado_Transferencia, so a new state needs its
    // row at the same place.
    bool valido = estado >= 0 && estado < (int)G_N_ELEMENTS(aplica);
    for (int b = 0; b < NUM_BOTONES; b++) {
        GtkWidget *boton = lookup_widget(ventana_transferencias, botones_fila[b].nombre);
        // `valido` has to be tested first: it guards both the table index and `f`, which is NULL
        // when no row is selected.
        bool sensible = valido && aplica[estado][b] && (b != ABRIR_CARPETA || f->carpeta[0] != '\0');
        // Set only on a difference, since this runs at each update of the selected row, which may
        // be many times a second.
        if (gtk_widget_get_sensitive(boton) != sensible)
            gtk_widget_set_sensitive(boton, sensible);
    }
    GtkWidget *pausar = lookup_widget(ventana_transferencias, botones_fila[PAUSAR].nombre);
    const char *texto = f != NULL && f->estado == TRANSFERENCIA_PAUSADA ? "Reanudar" : "Pausar";
    if (strcmp(gtk_button_get_label(GTK_BUTTON(pausar)), texto) != 0)
        gtk_button_set_label(GTK_BUTTON(pausar), texto);
}

// `f` with every text terminated within its field, whatever the caller left there.
static Fila_Transferencia Terminada(const Fila_Transferencia *f)
{
    // Works on a copy, so the caller's struct is left alone. The last byte of each field is
    // overwritten: a name that fills all 256 bytes loses its last one, and the string functions
    // used later stop within the field.
    Fila_Transferencia t = *f;
    t.nombre[sizeof t.nombre - 1] = '\0';
    t.remitente[sizeof t.remitente - 1] = '\0';
    t.detalle[sizeof t.detalle - 1] = '\0';
    t.carpeta[sizeof t.carpeta - 1] = '\0';
    return t;
}

// Adds or updates by id. Both paths store the terminated copy, never the caller's struct.
void Transferencias_Poner(const Fila_Transferencia *puesta)
{
    Fila_Transferencia terminada = Terminada(puesta);
    const Fila_Transferencia *f = &terminada;
    Fila_Guardada *fila = Buscar(f->id);
    if (fila == NULL) {
        fila = g_new0(Fila_Guardada, 1);
        // Filled before the insertion into `por_id`, because the key is the id inside this record
        // and is hashed there.
        fila->datos = *f;
        gtk_list_store_append(modelo, &fila->iter);
        char id[2 * LONG_ID_FILA + 1];
        // Each byte gives two digits and a terminator that the next one overwrites: 0x0a, 0xff
        // becomes "0aff". The 16 bytes take 32 characters, and the last terminator the 33rd.
        for (int i = 0; i < LONG_ID_FILA; i++)
            g_snprintf(id + 2 * i, 3, "%02x", f->id[i]);
        gtk_list_store_set(modelo, &fila->iter, COLUMNA_ID, id, COLUMNA_FILA, fila, -1);
        g_hash_table_insert(por_id, fila->datos.id, fila);
        Pintar_Fila(fila, NULL);
        Ver_Vacia();
        return;
    }
    // Taken before the record is overwritten, as Pintar_Fila needs the old values to tell what
    // changed.
    Fila_Transferencia antes = fila->datos;
    // Overwrites the id with equal bytes at the same address, so the key in `por_id` stays good.
    fila->datos = *f;
    Pintar_Fila(fila, &antes);
    // A change of state does not change the selection, so no signal would bring the buttons up to
    // date.
    if (fila == Fila_Seleccionada())
        Actualizar_Botones();
}

void Transferencias_Quitar(const guint8 *id)
{
    Fila_Guardada *fila = Buscar(id);
    if (fila == NULL)
        return;
    // The order matters: the table needs the key's bytes, which live in the record, and removing
    // the list row may run Seleccion_changed, which reads records through the list. So the record
    // is freed last.
    g_hash_table_remove(por_id, fila->datos.id);
    gtk_list_store_remove(modelo, &fila->iter);
    g_free(fila);
    Ver_Vacia();  // the buttons follow: the list tells its selection that the row went
}

int Seleccionar_Transferencia(const guint8 *id)
{
    Fila_Guardada *fila = Buscar(id);
    if (fila == NULL || !estado_ventana_transferencias)
        return 0;
    GtkTreeView *lista = GTK_TREE_VIEW(lookup_widget(ventana_transferencias, "lista_transferencias"));
    // If this changes the selection, Seleccion_changed runs and sets the buttons for the new row.
    gtk_tree_selection_select_iter(gtk_tree_view_get_selection(lista), &fila->iter);
    GtkTreePath *camino = gtk_tree_model_get_path(GTK_TREE_MODEL(modelo), &fila->iter);
    // Without alignment the list scrolls only as far as it takes to show the row.
    gtk_tree_view_scroll_to_cell(lista, camino, NULL, FALSE, 0, 0);
    gtk_tree_path_free(camino);
    return 1;
}

// ---- The window ----

static void ventana_transferencias_destroy(GtkObject *, gpointer) { estado_ventana_transferencias = 0; }

// Cerrar_Ventana lowers the flag, and the "destroy" handler lowers it again to no effect. That
// handler is what covers a close from the window manager.
static void boton_cerrar_transferencias_clicked(GtkButton *, gpointer)
{
    Cerrar_Ventana(&estado_ventana_transferencias, ventana_transferencias);
}

static void Seleccion_changed(GtkTreeSelection *, gpointer) { Actualizar_Botones(); }

void Mostrar_Transferencias()
{
    Abrir_Ventana(&estado_ventana_transferencias, &ventana_transferencias, create_ventana_transferencias,
                  gtk_widget_show);
    // Rows may have come or gone while the window was closed, when neither of these calls did
    // anything.
    Ver_Vacia();
    Actualizar_Botones();
}

void Mostrar_Transferencia(const guint8 *id)
{
    // Must come before the selection, which returns 0 without an open window. An unknown id just
    // leaves the window open.
    Mostrar_Transferencias();
    Seleccionar_Transferencia(id);
}

// A column of the list whose width does not hang on its rows, so the list measures one row only.
static GtkTreeViewColumn *Columna(GtkWidget *lista, const char *titulo, GtkCellRenderer *celda, int ancho,
                                  const char *atributo, int columna)
{
    GtkTreeViewColumn *c = gtk_tree_view_column_new_with_attributes(titulo, celda, atributo, columna, NULL);
    // The fixed height mode set on the list works only if all its columns have this sizing, so a
    // new column should be made here too.
    gtk_tree_view_column_set_sizing(c, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk_tree_view_column_set_fixed_width(c, ancho);
    gtk_tree_view_column_set_resizable(c, TRUE);
    gtk_tree_view_append_column(GTK_TREE_VIEW(lista), c);
    return c;
}

static GtkCellRenderer *Celda_Texto(PangoEllipsizeMode corte)
{
    GtkCellRenderer *celda = gtk_cell_renderer_text_new();
    g_object_set(celda, "ellipsize", corte, NULL);
    return celda;
}

GtkWidget *create_ventana_transferencias()
{
    // The window may be opened before any row was put, and the view below needs the store to
    // exist.
    Preparar_Filas();
    GtkWidget *ventana = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(ventana), "Transferencias");
    gtk_window_set_position(GTK_WINDOW(ventana), GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(GTK_WINDOW(ventana), 820, 360);

    GtkWidget *caja = Mostrar(gtk_vbox_new(FALSE, 0));
    gtk_container_add(GTK_CONTAINER(ventana), caja);
    GtkWidget *desplazable = Empaquetar(caja, gtk_scrolled_window_new(NULL, NULL), TRUE, TRUE, 0);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(desplazable), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(desplazable), GTK_SHADOW_IN);
    gtk_container_set_border_width(GTK_CONTAINER(desplazable), 6);
    // The view takes a reference of its own. The one in `modelo` remains when the window is
    // destroyed, and the rows with it.
    GtkWidget *lista = Mostrar(gtk_tree_view_new_with_model(GTK_TREE_MODEL(modelo)));
    gtk_container_add(GTK_CONTAINER(desplazable), lista);
    gtk_tree_view_set_rules_hint(GTK_TREE_VIEW(lista), TRUE);
    Nombrar(lista, "Transferencias");
    GtkTreeViewColumn *nombre = Columna(lista, "Nombre", Celda_Texto(PANGO_ELLIPSIZE_MIDDLE), 220, "text", COLUMNA_NOMBRE);
    gtk_tree_view_column_set_expand(nombre, TRUE);
    Columna(lista, "Tamaño", gtk_cell_renderer_text_new(), 80, "text", COLUMNA_TAMANHO);
    Columna(lista, "De", Celda_Texto(PANGO_ELLIPSIZE_END), 100, "text", COLUMNA_REMITENTE);
    GtkCellRenderer *barra = gtk_cell_renderer_progress_new();
    GtkTreeViewColumn *progreso = Columna(lista, "Progreso", barra, 250, "value", COLUMNA_PORCENTAJE);
    // The bar reads two columns: the number sets its fill, and this text replaces the percentage
    // it would write by itself.
    gtk_tree_view_column_add_attribute(progreso, barra, "text", COLUMNA_PROGRESO);
    Columna(lista, "Detalle", Celda_Texto(PANGO_ELLIPSIZE_END), 150, "text", COLUMNA_DETALLE);
    // Every row as tall as the first: updates and long lists cost the list one row each.
    gtk_tree_view_set_fixed_height_mode(GTK_TREE_VIEW(lista), TRUE);
    GtkWidget *vacia = Empaquetar(caja, gtk_label_new("No hay transferencias."), FALSE, FALSE, 6);

    // The selected row's buttons, then the window's own.
    GtkWidget *pie = Empaquetar(caja, gtk_hbox_new(FALSE, 4), FALSE, FALSE, 0);
    gtk_container_set_border_width(GTK_CONTAINER(pie), 6);
    GtkWidget *botones[NUM_BOTONES];
    for (int b = 0; b < NUM_BOTONES; b++) {
        botones[b] = Empaquetar(pie, gtk_button_new_with_label(botones_fila[b].texto), FALSE, FALSE, 0);
        // Nothing is selected yet; Actualizar_Botones turns on those that apply.
        gtk_widget_set_sensitive(botones[b], FALSE);
        // GUARDAR is 0 and so is stored as NULL, which the click handler reads back as 0.
        g_object_set_data(G_OBJECT(botones[b]), "boton", GINT_TO_POINTER(b));
        g_signal_connect(botones[b], "clicked", G_CALLBACK(Boton_Fila_clicked), NULL);
    }
    // Takes the spare width, which pushes the close button to the far end.
    GtkWidget *separador = Empaquetar(pie, gtk_hseparator_new(), TRUE, TRUE, 0);
    GtkWidget *boton_cerrar = Empaquetar(pie, gtk_button_new(), FALSE, FALSE, 0);
    Cara_Boton cerrar = Crear_Cara(boton_cerrar, "gtk-close", "Cerrar");

    g_signal_connect(ventana, "destroy", G_CALLBACK(ventana_transferencias_destroy), NULL);
    g_signal_connect(gtk_tree_view_get_selection(GTK_TREE_VIEW(lista)), "changed", G_CALLBACK(Seleccion_changed),
                     NULL);
    g_signal_connect(boton_cerrar, "clicked", G_CALLBACK(boton_cerrar_transferencias_clicked), NULL);

    // lookup_widget finds the widgets by these names, so the list, the empty label and the row
    // buttons must keep the ones used above.
    Registrar(ventana, "ventana_transferencias",
              {{caja, "caja_transferencias"},
               {desplazable, "desplazable_transferencias"},
               {lista, "lista_transferencias"},
               {vacia, "etiqueta_vacia"},
               {pie, "pie_transferencias"},
               {botones[GUARDAR], botones_fila[GUARDAR].nombre},
               {botones[GUARDAR_COMO], botones_fila[GUARDAR_COMO].nombre},
               {botones[RECHAZAR], botones_fila[RECHAZAR].nombre},
               {botones[PAUSAR], botones_fila[PAUSAR].nombre},
               {botones[CANCELAR], botones_fila[CANCELAR].nombre},
               {botones[ABRIR_CARPETA], botones_fila[ABRIR_CARPETA].nombre},
               {separador, "separador_transferencias"},
               {boton_cerrar, "boton_cerrar_transferencias"},
               {cerrar.alineacion, "alineacion_cerrar_transferencias"},
               {cerrar.caja, "caja_cerrar_transferencias"},
               {cerrar.imagen, "imagen_cerrar_transferencias"},
               {cerrar.etiqueta, "etiqueta_cerrar_transferencias"}});
    return ventana;
}

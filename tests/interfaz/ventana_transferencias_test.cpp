// The files' windows on the real main window: "Transferencias" and its rows, the chooser "Enviar
// archivo…", files dropped on the window, the clickable offer line, and quitting while files go.
#include <gtest/gtest.h>
#include <gdk/gdkkeysyms.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "conversacion.hpp"
#include "entorno.hpp"
#include "enviar_archivos.hpp"
#include "lista_peers.hpp"
#include "net.hpp"
#include "support.hpp"
#include "util.hpp"
#include "ventana_principal.hpp"
#include "ventana_transferencias.hpp"

// ---- The actions, recorded ----

struct Llamada {
    // Besides the action's name, a record holds what came with it. `carpeta` is "-" when "guardar"
    // was given NULL and "" for the actions that take no folder, so the two cases can be told
    // apart.
    std::string accion, id, carpeta;
    std::vector<std::string> rutas;
    // Left "" by the actions that take no address; "-" appears only in an "ofrecer" meant for
    // everyone.
    std::string ip;  // "-" for NULL
};

// Filled by the callbacks of ACCIONES in the order they are called. SetUp empties it, and tests
// empty it again just before a step whose calls they count, so a size of 1 means that step made
// one call.
static std::vector<Llamada> llamadas;
// What the last callback of ACCIONES answers when asked how many files are going. SetUp puts it
// back to 0; the quit tests set it to make the question appear.
static int transferencias_en_curso;

// The length is passed because an id is raw bytes and may hold a zero, where a C string would end.
// The result is in the same form as the COLUMNA_ID text, which is what lets Fila_De compare the
// two.
static std::string Id_Texto(const guint8 *id) { return Hex(std::string((const char *)id, LONG_ID_FILA)); }

// Filled by position, so the entries must follow the order of the struct's members. Rechazar,
// pausar, reanudar and cancelar share one signature: swapping two of them would still compile and
// would record the wrong name. The lambdas capture nothing, since they have to become plain
// function pointers; that is why the records are file-level variables.
static const Acciones_Transferencias ACCIONES = {
    [](const guint8 *id, const char *carpeta) {
        // NULL is what the plain "Guardar" button passes and a path is what "Guardar como…"
        // passes; NULL is written as "-".
        llamadas.push_back({"guardar", Id_Texto(id), carpeta != NULL ? carpeta : "-", {}, ""});
    },
    [](const guint8 *id) { llamadas.push_back({"rechazar", Id_Texto(id), "", {}, ""}); },
    [](const guint8 *id) { llamadas.push_back({"pausar", Id_Texto(id), "", {}, ""}); },
    [](const guint8 *id) { llamadas.push_back({"reanudar", Id_Texto(id), "", {}, ""}); },
    [](const guint8 *id) { llamadas.push_back({"cancelar", Id_Texto(id), "", {}, ""}); },
    [](const char *const *rutas, int n, const char *ip) {
        // The paths are copied into strings, so the record does not depend on the caller's array
        // after the call returns.
        Llamada l{"ofrecer", "", "", {}, ip != NULL ? ip : "-"};
        for (int i = 0; i < n; i++)
            l.rutas.push_back(rutas[i]);
        llamadas.push_back(l);
    },
    [] { return transferencias_en_curso; },
};

// Builds a row with defaults for whatever a test does not care about. The default size, 2411724
// bytes, is just under 2.3 * 1048576 and so reads "2,3 MB". Two rows of one test need different
// `semilla` values, or the second would be an update of the first.
static Fila_Transferencia Fila(guint8 semilla, Estado_Transferencia estado, const char *nombre = "informe.pdf",
                               guint64 tamanho = 2411724, guint64 hechos = 0, double ritmo = 0,
                               const char *carpeta = "", const char *detalle = "")
{
    // Zeroed first, so a field not set below has a known value.
    Fila_Transferencia f = {};
    // Bytes count up from semilla * 31, cut to 8 bits: seed 1 starts at 31, seed 2 at 62. As 31 is
    // odd, different seeds below 256 give different first bytes, and so different ids.
    for (int i = 0; i < LONG_ID_FILA; i++)
        f.id[i] = (guint8)(semilla * 31 + i);
    // g_strlcpy cuts a text that is too long and still ends it with a zero, so an overlong name in
    // a test cannot run into the next field.
    g_strlcpy(f.nombre, nombre, sizeof f.nombre);
    g_strlcpy(f.remitente, "Ana", sizeof f.remitente);
    f.tamanho = tamanho;
    f.hechos = hechos;
    f.bytes_por_segundo = ritmo;
    f.estado = estado;
    g_strlcpy(f.detalle, detalle, sizeof f.detalle);
    g_strlcpy(f.carpeta, carpeta, sizeof f.carpeta);
    return f;
}

// The row of `id` in the list's model; false when there is none.
static bool Fila_De(const guint8 *id, GtkTreeIter *iter)
{
    // Walks the model from the top and stops with `iter` on the matching row. When the result is
    // false `iter` points at nothing usable, so callers must check the result before reading
    // through it.
    GtkTreeModel *m = Modelo_Transferencias();
    for (bool hay = gtk_tree_model_get_iter_first(m, iter); hay; hay = gtk_tree_model_iter_next(m, iter)) {
        gchar *suyo = NULL;
        // For a text column the model hands out a newly allocated copy, which is freed before the
        // loop goes on or returns.
        gtk_tree_model_get(m, iter, COLUMNA_ID, &suyo, -1);
        bool es = suyo != NULL && Id_Texto(id) == suyo;
        g_free(suyo);
        if (es)
            return true;
    }
    return false;
}

// A text column of the row of `id` as the list shows it; "(sin fila)" when there is no such row.
static std::string Celda(const guint8 *id, int columna)
{
    // `columna` must be a text column, because the value is written into a char pointer; the
    // percentage has Porcentaje_De. A NULL cell reads as "", which differs from the "(sin fila)"
    // of a missing row.
    GtkTreeIter iter;
    if (!Fila_De(id, &iter))
        return "(sin fila)";
    gchar *texto = NULL;
    gtk_tree_model_get(Modelo_Transferencias(), &iter, columna, &texto, -1);
    std::string r = texto != NULL ? texto : "";
    g_free(texto);
    return r;
}

// Gives -1 when the row is missing, so a lost row cannot pass for one at 0 %.
static int Porcentaje_De(const guint8 *id)
{
    GtkTreeIter iter;
    int p = -1;
    if (Fila_De(id, &iter))
        gtk_tree_model_get(Modelo_Transferencias(), &iter, COLUMNA_PORCENTAJE, &p, -1);
    return p;
}

// Looks the button up through the window, so the window of transfers must be open when this is
// called.
static GtkWidget *Boton(const char *nombre) { return lookup_widget(ventana_transferencias, nombre); }

// The order fixes what each digit of Sensibles means: "111000" is guardar, guardar como and
// rechazar on, the rest off. Moving a name here changes the meaning of the expected strings in the
// tests.
static const char *const BOTONES[] = {"boton_guardar",  "boton_guardar_como", "boton_rechazar",
                                      "boton_pausar",   "boton_cancelar",     "boton_abrir_carpeta"};

// The buttons that can be pressed with the row of `id` selected (none selected: NULL), as a string
// of 1s and 0s in the order above.
static std::string Sensibles(const guint8 *id)
{
    // Asking changes the selection: the row stays selected afterwards, or none is after NULL.
    // Tests rely on that when they next read a label or update the selected row.
    GtkTreeSelection *seleccion =
        gtk_tree_view_get_selection(GTK_TREE_VIEW(lookup_widget(ventana_transferencias, "lista_transferencias")));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a string.
    if (id != NULL)
        EXPECT_EQ(Seleccionar_Transferencia(id), 1);
    else
        gtk_tree_selection_unselect_all(seleccion);
    std::string s;
    // Reads the button's own flag, which is not affected by whether a parent widget is sensitive.
    for (const char *b : BOTONES)
        s += gtk_widget_get_sensitive(Boton(b)) ? '1' : '0';
    return s;
}

// Whether the row of `id` is the one selected in the list.
static bool Seleccionada(const guint8 *id)
{
    GtkTreeSelection *seleccion =
        gtk_tree_view_get_selection(GTK_TREE_VIEW(lookup_widget(ventana_transferencias, "lista_transferencias")));
    GtkTreeIter iter;
    // Fila_De goes first: with no such row the && stops there, and the unset iterator is not used.
    return Fila_De(id, &iter) && gtk_tree_selection_iter_is_selected(seleccion, &iter);
}

// Presses a button with the row of `id` selected.
static void Pulsar_En(const guint8 *id, const char *boton)
{
    // On failure ASSERT leaves this helper only, not the test that called it. The button is then
    // not pressed, and the caller's own check on `llamadas` fails too.
    ASSERT_EQ(Seleccionar_Transferencia(id), 1);
    gtk_button_clicked(GTK_BUTTON(Boton(boton)));
}

// Finds a window by its exact title among the visible toplevels, NULL when there is none. It
// serves for windows the tests have no accessor for, such as the folder chooser.
static GtkWidget *Ventana_Con_Titulo(const char *titulo)
{
    GtkWidget *encontrada = NULL;
    GList *ventanas = gtk_window_list_toplevels();
    for (GList *l = ventanas; l != NULL; l = l->next) {
        // A window without a title gives NULL here, hence the check before strcmp.
        const char *suyo = gtk_window_get_title(GTK_WINDOW(l->data));
        if (suyo != NULL && strcmp(suyo, titulo) == 0 && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            encontrada = GTK_WIDGET(l->data);
    }
    // Frees the list alone; the windows in it are not owned by this function.
    g_list_free(ventanas);
    return encontrada;
}

// The tests share one main window, so whatever a test leaves in it would reach the next. SetUp
// clears the peers, the dialogs and the records and installs ACCIONES; TearDown takes away the
// rows, windows and dialogs and then looks at the log. Rows are put in through Poner so that
// TearDown knows about them.
class Transferencias : public testing::Test {
protected:
    void SetUp() override
    {
        // The main window comes first, as the steps below work on the program's state.
        Ventana_Principal_Prueba();
        Iterar_Bucle();
        Vaciar_Tabla_Peers();
        Cerrar_Dialogos();
        Set_Acciones_Transferencias(&ACCIONES);
        llamadas.clear();
        transferencias_en_curso = 0;
        // Last of all and with its result dropped, so that messages from the set-up itself are not
        // held against the test in TearDown.
        Tomar_Log();
    }
    void TearDown() override
    {
        // Goes over every row put in through Poner, including those the test has already removed
        // or put in twice; removing an id that is no longer in the list has to be harmless.
        for (const Fila_Transferencia &f : puestas)
            Transferencias_Quitar(f.id);
        // Nonzero while the window exists; the check keeps the pointer from being used after the
        // user's close button has destroyed it.
        if (estado_ventana_transferencias)
            gtk_widget_destroy(ventana_transferencias);
        // Both are NULL unless a test stopped halfway with a chooser or a question still open.
        for (GtkWidget *d : {Dialogo_Enviar_Archivos(), Dialogo_Destinatario()})
            if (d != NULL)
                gtk_widget_destroy(d);
        // The inner loop looks the title up again after each destroy, so it clears several windows
        // of the same title and ends when none is visible.
        for (const char *titulo : {"Guardar en…"})
            while (GtkWidget *w = Ventana_Con_Titulo(titulo))
                gtk_widget_destroy(w);
        Cerrar_Dialogos();
        Vaciar_Tabla_Peers();
        Set_Acciones_Transferencias(NULL);
        // Checked after the windows are gone, so a warning raised while they are being destroyed
        // fails the test as well. Lower levels such as info or debug are let through by the mask.
        for (const Mensaje_Log &m : Tomar_Log())
            EXPECT_FALSE(m.nivel & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) << m.dominio << ": " << m.texto;
    }
    // A later update of the same row can go straight to Transferencias_Poner: the id is what
    // TearDown needs, and it is already noted here.
    void Poner(const Fila_Transferencia &f)
    {
        Transferencias_Poner(&f);
        puestas.push_back(f);
    }
    // A member in "Peers conectados", selected.
    void Seleccionar_Miembro(const char *nombre, const char *ip)
    {
        // The descriptor returned is the far end of the peer's connection. It is kept open for the
        // length of the test and closed in the destructor.
        lejanos.push_back(Anhadir_Peer_Local(nombre, ip));
        // The view gets a fresh model before the selection is made; a row for the new member has
        // to exist before it can be selected.
        Poner_Modelo(ListaPeers, actualizar_Lista_Peers());
        // The new member is taken to be the last row: with one peer the index is 0. The -1 ends
        // the list of indices.
        GtkTreePath *camino = gtk_tree_path_new_from_indices(Get_Lista()->num_peers - 1, -1);
        gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(ListaPeers)), camino);
        gtk_tree_path_free(camino);
    }
    // googletest runs the destructor after TearDown, so the far ends are closed once the peer
    // table has already been emptied.
    ~Transferencias() override
    {
        for (int fd : lejanos)
            close(fd);
    }
    // Copies of the rows as they were first put in; only their ids are used later.
    std::vector<Fila_Transferencia> puestas;
    std::vector<int> lejanos;
};

// ---- Rows ----

TEST_F(Transferencias, RowsShowTheirTextsAndOnlyTheButtonsThatApply)
{
    const guint64 MB = 1024 * 1024;
    // The expected texts follow from the numbers. 55 MB left at 2 MB/s is 27.5 s, shown as 28 s.
    // 200 B at 1 B/s is 3 min 20 s. 10240 MB at 1 MB/s is 10240 s, which is 2 h 50 min 40 s, and
    // the seconds are dropped. Sizes below 1024 stay in bytes, so 1000 reads "1000 B". With no
    // rate there is no time left to give, and the text says "esperando".
    struct Caso {
        const char *que;
        Fila_Transferencia fila;
        const char *tamanho, *progreso;
        // From 0 to 1. A finished row is 1 even with a size of 0, where hechos / tamanho would
        // have no value.
        double fraccion;
        // The last digit depends on the folder too: a running row without `carpeta` gives
        // "000110", with one "000111".
        const char *botones;  // guardar, guardar como, rechazar, pausar, cancelar, abrir carpeta
        // "Reanudar" appears for the paused row alone; in the states where the button is off it
        // still has to read "Pausar".
        const char *pausar;   // the pause button's label
    } casos[] = {
        {"ofrecida", Fila(1, TRANSFERENCIA_OFRECIDA), "2,3 MB", "Sin aceptar", 0, "111000", "Pausar"},
        {"en curso", Fila(2, TRANSFERENCIA_EN_CURSO, "a.iso", 100 * MB, 45 * MB, 2.0 * MB, "/srv/d"), "100,0 MB",
         "45 % · 2,0 MB/s · quedan 28 s", 0.45, "000111", "Pausar"},
        {"en curso sin ritmo", Fila(3, TRANSFERENCIA_EN_CURSO, "a.iso", 1000, 100, 0, "/srv/d"), "1000 B",
         "10 % · esperando", 0.10, "000111", "Pausar"},
        {"en curso: minutos", Fila(4, TRANSFERENCIA_EN_CURSO, "b", 200, 0, 1, "/srv/d"), "200 B",
         "0 % · 1 B/s · quedan 3 min 20 s", 0, "000111", "Pausar"},
        {"en curso: horas", Fila(5, TRANSFERENCIA_EN_CURSO, "c", 10240 * MB, 0, 1.0 * MB, "/srv/d"), "10,0 GB",
         "0 % · 1,0 MB/s · quedan 2 h 50 min", 0, "000111", "Pausar"},
        {"en curso sin carpeta", Fila(6, TRANSFERENCIA_EN_CURSO, "c", 100, 50, 0), "100 B", "50 % · esperando", 0.5,
         "000110", "Pausar"},
        {"pausada", Fila(7, TRANSFERENCIA_PAUSADA, "a.iso", 100 * MB, 45 * MB, 0, "/srv/d"), "100,0 MB",
         "45 % · en pausa", 0.45, "000111", "Reanudar"},
        {"terminada", Fila(8, TRANSFERENCIA_TERMINADA, "a.iso", 100, 100, 0, "/srv/d"), "100 B", "Terminado", 1,
         "000001", "Pausar"},
        {"terminada vacia", Fila(9, TRANSFERENCIA_TERMINADA, "vacio", 0, 0, 0, "/srv/d"), "0 B", "Terminado", 1,
         "000001", "Pausar"},
        {"rechazada", Fila(10, TRANSFERENCIA_RECHAZADA, "a.iso", 100, 0, 0, "/srv/d"), "100 B", "Rechazado", 0,
         "000000", "Pausar"},
        {"fallida", Fila(11, TRANSFERENCIA_FALLIDA, "a.iso", 100, 30, 0, "/srv/d", "El archivo no coincide"),
         "100 B", "Fallido", 0.30, "000000", "Pausar"},
        {"propia", Fila(12, TRANSFERENCIA_PROPIA, "fotos", 3 * MB / 2, 0, 1.5 * MB, "/home/yo"), "1,5 MB",
         "Ofrecido · enviando a 1,5 MB/s", 0, "000011", "Pausar"},
        {"propia quieta", Fila(13, TRANSFERENCIA_PROPIA, "fotos", 10, 0, 0, "/home/yo"), "10 B", "Ofrecido", 0,
         "000011", "Pausar"},
        {"preparando", Fila(14, TRANSFERENCIA_PREPARANDO, "fotos", 1000, 300, 0, "/home/yo"), "1000 B",
         "Preparando · 30 %", 0.30, "000011", "Pausar"},
    };
    // Half the rows come before the window opens, half while it is open.
    int mitad = G_N_ELEMENTS(casos) / 2;
    // The first seven of the fourteen rows, up to "pausada", go in with no window at all, so the
    // model has to exist and take rows by itself.
    for (int i = 0; i < mitad; i++)
        Poner(casos[i].fila);
    Mostrar_Transferencias();
    Iterar_Bucle();
    // ASSERT, because everything below reads widgets of this window.
    ASSERT_EQ(estado_ventana_transferencias, 1);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(ventana_transferencias)), "Transferencias");
    for (int i = mitad; i < (int)G_N_ELEMENTS(casos); i++)
        Poner(casos[i].fila);
    Iterar_Bucle();
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        const guint8 *id = c.fila.id;
        EXPECT_EQ(Celda(id, COLUMNA_NOMBRE), c.fila.nombre);
        EXPECT_EQ(Celda(id, COLUMNA_TAMANHO), c.tamanho);
        EXPECT_EQ(Celda(id, COLUMNA_REMITENTE), "Ana");
        EXPECT_EQ(Celda(id, COLUMNA_DETALLE), c.fila.detalle);
        EXPECT_EQ(Celda(id, COLUMNA_PROGRESO), c.progreso);
        // Turns the fraction into the whole percentage of the bar, rounding to the nearest: 0.45
        // becomes 45.5 and is cut to 45. The added half also covers a product that falls just
        // below the whole number.
        EXPECT_EQ(Porcentaje_De(id), (int)(c.fraccion * 100 + 0.5));
        // Has to come before the label check, since it is this call that selects the row and the
        // label follows the selected row.
        EXPECT_EQ(Sensibles(id), c.botones);
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(Boton("boton_pausar"))), c.pausar);
    }
    // In the order they came.
    GtkTreeIter iter;
    // Walks the model in step with the table, so the two halves must sit one after the other, with
    // no sorting and no row of the second half ahead of the first.
    ASSERT_TRUE(gtk_tree_model_get_iter_first(Modelo_Transferencias(), &iter));
    for (const Caso &c : casos) {
        gchar *id = NULL;
        gtk_tree_model_get(Modelo_Transferencias(), &iter, COLUMNA_ID, &id, -1);
        EXPECT_EQ(std::string(id), Id_Texto(c.fila.id)) << c.que;
        g_free(id);
        gtk_tree_model_iter_next(Modelo_Transferencias(), &iter);
    }
    // NULL clears the selection left by the loop above.
    EXPECT_EQ(Sensibles(NULL), "000000") << "no row selected";
    // The list shows the rows: the view has the model and a column of each, the bar among them.
    GtkTreeView *lista = GTK_TREE_VIEW(lookup_widget(ventana_transferencias, "lista_transferencias"));
    EXPECT_EQ(gtk_tree_view_get_model(lista), Modelo_Transferencias());
    std::vector<std::string> titulos;
    GList *columnas = gtk_tree_view_get_columns(lista);
    for (GList *l = columnas; l != NULL; l = l->next)
        titulos.push_back(gtk_tree_view_column_get_title(GTK_TREE_VIEW_COLUMN(l->data)));
    g_list_free(columnas);
    // Compared in order, so the position of each column is fixed as well as its title. The column
    // looked up next by number, 3 counting from 0, is "Progreso".
    EXPECT_EQ(titulos, (std::vector<std::string>{"Nombre", "Tamaño", "De", "Progreso", "Detalle"}));
    GList *celdas = gtk_tree_view_column_get_cell_renderers(gtk_tree_view_get_column(lista, 3));
    ASSERT_NE(celdas, nullptr);
    EXPECT_TRUE(GTK_IS_CELL_RENDERER_PROGRESS(celdas->data));
    g_list_free(celdas);
    // The label for an empty list has to be out of sight while there are rows.
    EXPECT_FALSE(gtk_widget_get_visible(lookup_widget(ventana_transferencias, "etiqueta_vacia")));
}

TEST_F(Transferencias, NamesFromTheNetworkShowInDisplayForm)
{
    // U+202E turns the direction of the text and U+200B has no width, so both could make a name
    // look like another. Each such character, like the line separator and the newline below, is to
    // come out as one U+FFFD, with the letters around it untouched.
    Fila_Transferencia f = Fila(20, TRANSFERENCIA_OFRECIDA, "in\u202Eforme\u200B.pdf");
    g_strlcpy(f.remitente, "pe\u2028pe", sizeof f.remitente);
    g_strlcpy(f.detalle, "mal\nvenido", sizeof f.detalle);
    Poner(f);
    Mostrar_Transferencias();
    EXPECT_EQ(Celda(f.id, COLUMNA_NOMBRE), "in\uFFFDforme\uFFFD.pdf");
    EXPECT_EQ(Celda(f.id, COLUMNA_REMITENTE), "pe\uFFFDpe");
    EXPECT_EQ(Celda(f.id, COLUMNA_DETALLE), "mal\uFFFDvenido");

    // Fields filled to their last byte with no terminator are read within their bounds.
    Fila_Transferencia llena = Fila(21, TRANSFERENCIA_OFRECIDA);
    // Each field is filled whole, so no zero byte marks its end. Reading one as a plain C string
    // would run on into the next field.
    memset(llena.nombre, 'n', sizeof llena.nombre);
    memset(llena.remitente, 'r', sizeof llena.remitente);
    memset(llena.detalle, 'd', sizeof llena.detalle);
    memset(llena.carpeta, 'c', sizeof llena.carpeta);
    Poner(llena);
    // One letter fewer than the field holds: the last byte is given up, as it would be to a
    // terminator.
    EXPECT_EQ(Celda(llena.id, COLUMNA_NOMBRE), std::string(sizeof llena.nombre - 1, 'n'));
    EXPECT_EQ(Celda(llena.id, COLUMNA_REMITENTE), std::string(sizeof llena.remitente - 1, 'r'));
    EXPECT_EQ(Celda(llena.id, COLUMNA_DETALLE), std::string(sizeof llena.detalle - 1, 'd'));
}

// An update changes the row in place: the list is told of that row alone, only when something it
// shows changed, and the buttons follow the selected row's new state.
TEST_F(Transferencias, UpdatesChangeTheRowInPlaceAndRemovalTakesItAway)
{
    // These are the first two rows of the list, so `a` is row 0 and `b` row 1; the counter below
    // tells them apart by those numbers.
    Fila_Transferencia a = Fila(30, TRANSFERENCIA_OFRECIDA, "a.iso", 1000);
    Fila_Transferencia b = Fila(31, TRANSFERENCIA_PROPIA, "b.iso", 1000, 0, 0, "/srv");
    Poner(a);
    Poner(b);
    Mostrar_Transferencias();
    Iterar_Bucle();
    // Also leaves `a` selected, which the checks on the selection and on the buttons after the
    // updates depend on.
    ASSERT_EQ(Sensibles(a.id), "111000");
    // `filas` counts rows inserted or deleted, and `otras` changes to a row that is neither 0 nor
    // 1. Both should stay at 0 through the updates.
    struct Cambios {
        int a = 0, b = 0, otras = 0, filas = 0;
    } cambios;
    GtkTreeModel *m = Modelo_Transferencias();
    // The + turns the lambda into a plain function pointer, the form G_CALLBACK can cast.
    auto Contar = +[](GtkTreeModel *, GtkTreePath *camino, GtkTreeIter *, Cambios *c) {
        // The list is flat, so the first index of the path is the row's number.
        int i = gtk_tree_path_get_indices(camino)[0];
        (i == 0 ? c->a : i == 1 ? c->b : c->otras)++;
    };
    // The handler ids are kept because the handlers write into `cambios`, a local of this test:
    // they have to be disconnected before it goes out of scope.
    gulong id_cambio = g_signal_connect(m, "row-changed", G_CALLBACK(Contar), &cambios);
    // Connected swapped, so the counter arrives as the first argument and the handler needs none
    // of the signal's own.
    gulong id_filas[] = {
        g_signal_connect_swapped(m, "row-inserted", G_CALLBACK(+[](int *n) { (*n)++; }), &cambios.filas),
        g_signal_connect_swapped(m, "row-deleted", G_CALLBACK(+[](int *n) { (*n)++; }), &cambios.filas)};

    // The same row again: nothing to draw.
    for (int i = 0; i < 10; i++)
        Transferencias_Poner(&a);
    // Ten updates with nothing different in them must give no signal at all, since each signal
    // makes the view draw the row again.
    EXPECT_EQ(cambios.a, 0);
    a.estado = TRANSFERENCIA_EN_CURSO;
    g_strlcpy(a.carpeta, "/srv/d", sizeof a.carpeta);
    // Each step adds 10 of the 1000 bytes, so the percentage moves by 1 every time and the text
    // changes with it.
    for (int i = 1; i <= 100; i++) {
        a.hechos = i * 10;
        a.bytes_por_segundo = 10;
        Transferencias_Poner(&a);
    }
    Iterar_Bucle();
    EXPECT_GT(cambios.a, 0);
    // A step may tell the list twice, once for the percentage and once for the text: 200 for 100
    // steps at most. Rewriting every column on each update would go over that.
    EXPECT_LE(cambios.a, 2 * 100) << "more than the progress and its text a step";
    EXPECT_EQ(cambios.b, 0) << "another row was drawn again";
    // Together at 0 they show that the row was changed where it stands, and not deleted and
    // inserted again, which would also lose the selection.
    EXPECT_EQ(cambios.otras + cambios.filas, 0);
    // The last step: 1000 of 1000 bytes at 10 B/s leaves 0 s. The text does not say "Terminado",
    // as that goes by the state, and the state is still EN_CURSO.
    EXPECT_EQ(Celda(a.id, COLUMNA_PROGRESO), "100 % · 10 B/s · quedan 0 s");
    EXPECT_TRUE(Seleccionada(a.id)) << "the update lost the selection";
    // The selected row's new state moved the buttons without a new selection.
    std::string sensibles;
    // Read here by hand, because Sensibles would select the row again and so could refresh the
    // buttons by itself, hiding an update that did not.
    for (const char *boton : BOTONES)
        sensibles += gtk_widget_get_sensitive(Boton(boton)) ? '1' : '0';
    EXPECT_EQ(sensibles, "000111");
    a.estado = TRANSFERENCIA_PAUSADA;
    Transferencias_Poner(&a);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(Boton("boton_pausar"))), "Reanudar");
    // Disconnected before the removals below, which would otherwise be counted.
    g_signal_handler_disconnect(m, id_cambio);
    for (gulong id : id_filas)
        g_signal_handler_disconnect(m, id);

    // Removed while the window is open, and while it is closed.
    Transferencias_Quitar(a.id);
    EXPECT_EQ(Celda(a.id, COLUMNA_NOMBRE), "(sin fila)");
    EXPECT_EQ(Celda(b.id, COLUMNA_NOMBRE), "b.iso");
    // With the only selected row gone, no button may stay on for it.
    EXPECT_EQ(Sensibles(NULL), "000000") << "the removed row's buttons stayed";
    EXPECT_FALSE(gtk_widget_get_visible(lookup_widget(ventana_transferencias, "etiqueta_vacia")));
    Transferencias_Quitar(b.id);
    // A NULL parent makes this the number of rows at the top level, here the whole list.
    EXPECT_EQ(gtk_tree_model_iter_n_children(m, NULL), 0);
    EXPECT_TRUE(gtk_widget_get_visible(lookup_widget(ventana_transferencias, "etiqueta_vacia")));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(lookup_widget(ventana_transferencias, "etiqueta_vacia"))),
                 "No hay transferencias.");
    gtk_button_clicked(GTK_BUTTON(lookup_widget(ventana_transferencias, "boton_cerrar_transferencias")));
    // Closing destroys the window, so its widgets cannot be looked up again until
    // Mostrar_Transferencias makes a new one.
    EXPECT_EQ(estado_ventana_transferencias, 0);
    // Put in and removed with no window to tell: the window opened next has to show the list as it
    // stands then, with `b` and without `a`.
    Poner(a);
    Transferencias_Quitar(a.id);
    Poner(b);
    Mostrar_Transferencias();
    EXPECT_EQ(Celda(a.id, COLUMNA_NOMBRE), "(sin fila)");
    EXPECT_EQ(Celda(b.id, COLUMNA_NOMBRE), "b.iso");
    EXPECT_FALSE(gtk_widget_get_visible(lookup_widget(ventana_transferencias, "etiqueta_vacia")));
}

TEST_F(Transferencias, EachButtonCallsItsActionWithTheRowsId)
{
    // `carpeta` is what the recorder notes: "-" for the NULL of a plain save, "" for actions
    // without a folder. The same button, "boton_pausar", has to call pausar or reanudar by the
    // state of the row.
    struct Caso {
        Estado_Transferencia estado;
        const char *boton, *accion, *carpeta;
    } casos[] = {
        {TRANSFERENCIA_OFRECIDA, "boton_guardar", "guardar", "-"},
        {TRANSFERENCIA_OFRECIDA, "boton_rechazar", "rechazar", ""},
        {TRANSFERENCIA_EN_CURSO, "boton_pausar", "pausar", ""},
        {TRANSFERENCIA_PAUSADA, "boton_pausar", "reanudar", ""},
        {TRANSFERENCIA_EN_CURSO, "boton_cancelar", "cancelar", ""},
        {TRANSFERENCIA_PAUSADA, "boton_cancelar", "cancelar", ""},
        {TRANSFERENCIA_PROPIA, "boton_cancelar", "cancelar", ""},
    };
    Mostrar_Transferencias();
    // Goes up by two for each case, from 40 to 53 over the seven, so no id repeats although the
    // rows stay in the list until TearDown.
    guint8 semilla = 40;
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.boton);
        // A row beside it, so a button that took the wrong row shows.
        Fila_Transferencia otra = Fila(semilla++, c.estado);
        Fila_Transferencia f = Fila(semilla++, c.estado);
        Poner(otra);
        Poner(f);
        // After the rows are in and right before the press, so only what the button did is
        // counted.
        llamadas.clear();
        Pulsar_En(f.id, c.boton);
        // ASSERT, since the lines below read the first record.
        ASSERT_EQ(llamadas.size(), 1u);
        EXPECT_EQ(llamadas[0].accion, c.accion);
        EXPECT_EQ(llamadas[0].id, Id_Texto(f.id));
        EXPECT_EQ(llamadas[0].carpeta, c.carpeta);
    }
}

// "Guardar como…": a folder chooser; the chosen folder goes with the id, even when the row went
// while the chooser was open. Cancelled, nothing is called.
TEST_F(Transferencias, SaveAsAsksForAFolderAndPassesIt)
{
    // Made before the loops, so the same folder is there for all four rounds.
    Directorio_Temporal destino;
    Mostrar_Transferencias();
    for (bool quitar_antes : {false, true}) {
        // With the outer loop this gives four rounds: cancelled and accepted, with the row still
        // there and with the row gone.
        for (int respuesta : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
            SCOPED_TRACE(testing::Message() << quitar_antes << " " << respuesta);
            // The same id in every round, which works because the row is removed at the end of
            // each one.
            Fila_Transferencia f = Fila(50, TRANSFERENCIA_OFRECIDA);
            Poner(f);
            llamadas.clear();
            Pulsar_En(f.id, "boton_guardar_como");
            GtkWidget *dialogo = Ventana_Con_Titulo("Guardar en…");
            ASSERT_NE(dialogo, nullptr);
            ASSERT_TRUE(GTK_IS_FILE_CHOOSER(dialogo));
            EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialogo)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialogo), destino.Ruta().c_str());
            // The chooser reads a folder from the main loop and not at once, so the answer has to
            // wait until it reports this folder as the chosen one. Answering earlier could pass on
            // another folder or none.
            ASSERT_TRUE(Esperar([&] {
                char *elegida = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialogo));
                bool lista = elegida != NULL && destino.Ruta() == elegida;
                g_free(elegida);
                return lista;
            }));
            // From here the id cannot be found in the list any more. The save is still expected to
            // carry it, so the chooser has to have its own hold of the id and not go back to the
            // selected row.
            if (quitar_antes)
                Transferencias_Quitar(f.id);
            // Emits the same response as a press on the dialog's button, without looking the
            // button up.
            gtk_dialog_response(GTK_DIALOG(dialogo), respuesta);
            Iterar_Bucle();
            // The chooser closes on either answer.
            EXPECT_EQ(Ventana_Con_Titulo("Guardar en…"), nullptr);
            if (respuesta == GTK_RESPONSE_CANCEL) {
                EXPECT_TRUE(llamadas.empty());
            } else {
                ASSERT_EQ(llamadas.size(), 1u);
                EXPECT_EQ(llamadas[0].accion, "guardar");
                EXPECT_EQ(llamadas[0].id, Id_Texto(f.id));
                EXPECT_EQ(llamadas[0].carpeta, destino.Ruta());
            }
            // When the row was removed above this asks for it a second time, which must do no
            // harm.
            Transferencias_Quitar(f.id);
        }
    }
}

// "Abrir carpeta" hands the row's folder to the desktop's handler for folders: here a desktop entry
// of the test's own, made the default for folders, which notes what it was given.
TEST_F(Transferencias, OpenFolderHandsTheFolderToTheDesktop)
{
    const std::string home = g_get_home_dir();
    const std::string aplicaciones = std::string(g_get_user_data_dir()) + "/applications";
    // Gives 0 as well when the folder is already there.
    ASSERT_EQ(g_mkdir_with_parents(aplicaciones.c_str(), 0700), 0);
    ASSERT_EQ(g_mkdir_with_parents(g_get_user_config_dir(), 0700), 0);
    Directorio_Temporal notas;
    const std::string guion = notas.Fichero("abrir.sh"), nota = notas.Fichero("abierta");
    // The script writes its first argument and a newline into `nota`; that file is how the test
    // learns what the desktop handed over.
    Escribir_Fichero(guion, "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + nota + "'\n");
    // The desktop entry runs the script directly, so it needs its execute permission.
    ASSERT_EQ(chmod(guion.c_str(), 0700), 0);
    // %u stands for the one file or URI being opened, and the MIME type inode/directory makes the
    // entry a handler for folders.
    Escribir_Fichero(aplicaciones + "/parlox-prueba-carpetas.desktop",
                     "[Desktop Entry]\nType=Application\nName=Carpetas\nExec=" + guion +
                         " %u\nMimeType=inode/directory;\n");
    // Declaring the type is not enough when other handlers are installed; this line makes the
    // test's entry the default.
    Escribir_Fichero(std::string(g_get_user_config_dir()) + "/mimeapps.list",
                     "[Default Applications]\ninode/directory=parlox-prueba-carpetas.desktop\n");

    Directorio_Temporal carpeta;
    // A finished row, where "boton_abrir_carpeta" is the one button that applies. Its folder
    // really exists, as the desktop needs one to open.
    Fila_Transferencia f = Fila(60, TRANSFERENCIA_TERMINADA, "informe.pdf", 100, 100, 0, carpeta.Ruta().c_str());
    Poner(f);
    Mostrar_Transferencias();
    Pulsar_En(f.id, "boton_abrir_carpeta");
    // The desktop hands a local folder to a handler as its path or as its URI.
    char *uri = g_filename_to_uri(carpeta.Ruta().c_str(), NULL, NULL);
    // The handler runs as a process of its own, so the note turns up some time after the press.
    EXPECT_TRUE(Esperar([&] {
        std::string dada = Leer_Fichero(nota);
        return dada == carpeta.Ruta() + "\n" || dada == std::string(uri) + "\n";
    })) << "the handler got [" << Leer_Fichero(nota) << "]";
    g_free(uri);
    // A failure to open the folder would have left a dialog behind.
    EXPECT_TRUE(Dialogos_Abiertos().empty());
}

// ---- The main window's ways in ----

TEST_F(Transferencias, MenuItemsAndAcceleratorsOpenTheirWindows)
{
    GList *items = gtk_container_get_children(GTK_CONTAINER(Widget_Principal("menu_acciones_menu")));
    // ASSERT before the entries are read by position: the two for files come first among the four.
    ASSERT_EQ(g_list_length(items), 4u);
    EXPECT_EQ(g_list_nth_data(items, 0), Widget_Principal("menu_enviar_archivo"));
    EXPECT_EQ(g_list_nth_data(items, 1), Widget_Principal("menu_transferencias"));
    g_list_free(items);
    struct Caso {
        const char *item, *texto;
        guint tecla;
    } casos[] = {{"menu_enviar_archivo", "Enviar archivo…", GDK_o}, {"menu_transferencias", "Transferencias", GDK_t}};
    // The child of a menu item is its label, and the text read from it has no mnemonic underline
    // mark.
    for (const Caso &c : casos)
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(Widget_Principal(c.item))))), c.texto);

    ASSERT_EQ(estado_ventana_transferencias, 0);
    // Goes through the window's accelerator groups, as the key press would, and gives TRUE only
    // when something is bound to Ctrl+T.
    ASSERT_TRUE(gtk_accel_groups_activate(G_OBJECT(Ventana_Principal_Prueba()), GDK_t, GDK_CONTROL_MASK));
    Iterar_Bucle();
    ASSERT_EQ(estado_ventana_transferencias, 1);
    // Kept to compare with after the menu item is used: a window already open has to be reused and
    // not made again.
    GtkWidget *ventana = ventana_transferencias;
    EXPECT_TRUE(gtk_widget_get_visible(ventana));
    gtk_menu_item_activate(GTK_MENU_ITEM(Widget_Principal("menu_transferencias")));
    EXPECT_EQ(ventana_transferencias, ventana) << "a second window";

    ASSERT_EQ(Dialogo_Enviar_Archivos(), nullptr);
    ASSERT_TRUE(gtk_accel_groups_activate(G_OBJECT(Ventana_Principal_Prueba()), GDK_o, GDK_CONTROL_MASK));
    Iterar_Bucle();
    GtkWidget *selector = Dialogo_Enviar_Archivos();
    ASSERT_NE(selector, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(selector));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(selector)), "Enviar archivo");
    gtk_menu_item_activate(GTK_MENU_ITEM(Widget_Principal("menu_enviar_archivo")));
    EXPECT_EQ(Dialogo_Enviar_Archivos(), selector) << "a second chooser";
}

// The focus on the chooser's list of files, where a user's clicks leave it: the chooser then gives
// the files selected there rather than the name its location entry holds. With `todos`, every row
// of the list is selected too, as Ctrl+A does (the chooser's own call selects one file at a time).
static void Enfocar_Lista(GtkWidget *widget, gpointer todos)
{
    // Any other kind of widget gives NULL and is only searched for children.
    GtkTreeSelection *seleccion = GTK_IS_TREE_VIEW(widget) ? gtk_tree_view_get_selection(GTK_TREE_VIEW(widget)) : NULL;
    // A view without a selected row is passed over, so the focus does not go to a list where the
    // chooser has nothing to give.
    if (seleccion != NULL && gtk_tree_selection_count_selected_rows(seleccion) > 0) {
        gtk_widget_grab_focus(widget);
        // Only the list of files takes several rows; the places beside it take one.
        if (todos != NULL && gtk_tree_selection_get_mode(seleccion) == GTK_SELECTION_MULTIPLE)
            gtk_tree_selection_select_all(seleccion);
    }
    // gtk_container_forall also visits children that a container keeps as internal, which
    // gtk_container_foreach skips. The function has the form of its callback, so it passes itself
    // on to go down the tree.
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), Enfocar_Lista, todos);
}

// Waits until the chooser has these files selected (it reads the folder off the main loop).
static bool Esperar_Seleccion(GtkWidget *selector, const std::vector<std::string> &rutas)
{
    // `rutas` must be in sorted order, since what is found is sorted before the two are compared.
    // The focus and the selection are made again on every try, because the rows may not have been
    // read yet at an earlier one.
    return Esperar([&] {
        // One path gives NULL, which leaves the selection alone; two or more give a non-NULL
        // pointer, which selects the whole list.
        Enfocar_Lista(selector, GINT_TO_POINTER(rutas.size() > 1));
        GSList *elegidos = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(selector));
        std::vector<std::string> vistos;
        for (GSList *l = elegidos; l != NULL; l = l->next)
            vistos.push_back((const char *)l->data);
        g_slist_free_full(elegidos, g_free);
        std::sort(vistos.begin(), vistos.end());
        // Exact equality: one file too many keeps the wait going just as one missing does.
        return vistos == rutas;
    });
}

TEST_F(Transferencias, TheChooserOffersSeveralFilesOrOneFolderToEveryoneOrTheSelectedMember)
{
    // `dir` holds the two files and nothing else, so selecting everything in it gives exactly {a,
    // b}. The folder to offer lives in `otro` to keep it out of that list.
    Directorio_Temporal dir, otro;
    const std::string a = dir.Fichero("a.txt"), b = dir.Fichero("b c.txt"), sub = otro.Fichero("fotos");
    Escribir_Fichero(a, "a");
    Escribir_Fichero(b, "b");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // `miembro` selects a peer first, `carpeta` turns the chooser to folders and `solo_a_el` picks
    // the member over everyone. The third case has a member but leaves the default, so the address
    // is still "-".
    struct Caso {
        const char *que;
        bool miembro, carpeta, solo_a_el;
        std::vector<std::string> rutas;
        const char *ip;
    } casos[] = {
        {"dos archivos, nadie seleccionado", false, false, false, {a, b}, "-"},
        {"una carpeta", false, true, false, {sub}, "-"},
        {"con un miembro seleccionado: a todos", true, false, false, {a}, "-"},
        {"solo al miembro", true, false, true, {a, b}, "10.0.0.7"},
        {"una carpeta solo al miembro", true, true, true, {sub}, "10.0.0.7"},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        // Each round starts without members, so one added in an earlier round cannot decide who
        // gets the offer.
        Vaciar_Tabla_Peers();
        if (c.miembro)
            Seleccionar_Miembro("pe\u202Epe", "10.0.0.7");
        llamadas.clear();
        gtk_menu_item_activate(GTK_MENU_ITEM(Widget_Principal("menu_enviar_archivo")));
        GtkWidget *selector = Dialogo_Enviar_Archivos();
        ASSERT_NE(selector, nullptr);
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(selector)), GTK_FILE_CHOOSER_ACTION_OPEN);
        EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(selector)));
        // The folder is set off the main loop, so it is waited for and not read once.
        EXPECT_TRUE(Esperar([&] {
            char *actual = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(selector));
            bool en_casa = actual != NULL && strcmp(actual, g_get_home_dir()) == 0;
            g_free(actual);
            return en_casa;
        })) << "the chooser opens in the user's folder";
        // The two choices hang from the chooser under these names. Without a selected member
        // neither exists, as there is then no one to choose between.
        GtkWidget *todos = (GtkWidget *)g_object_get_data(G_OBJECT(selector), "A_todos");
        GtkWidget *solo = (GtkWidget *)g_object_get_data(G_OBJECT(selector), "Solo_a_miembro");
        ASSERT_EQ(todos != NULL, c.miembro);
        ASSERT_EQ(solo != NULL, c.miembro);
        if (c.miembro) {
            EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(todos))) << "everyone is the default";
            EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(todos)), "A todos");
            // The member's name came with U+202E in it and has to be shown in its display form, as
            // names in the list are.
            EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(solo)), "Solo a pe\uFFFDpe");
            EXPECT_TRUE(gtk_widget_get_mapped(solo));
            if (c.solo_a_el)
                gtk_button_clicked(GTK_BUTTON(solo));
        }
        GtkWidget *carpeta = lookup_widget(selector, "Enviar_carpeta");
        EXPECT_TRUE(gtk_widget_get_mapped(carpeta));
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(carpeta)), "Enviar una carpeta");
        if (c.carpeta) {
            gtk_button_clicked(GTK_BUTTON(carpeta));
            // Folder mode changes the chooser in place: the action becomes choosing a folder and
            // only one can be taken.
            EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(selector)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
            EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(selector)));
        }
        // The first is selected once its folder is read; the rest of the folder (the other file)
        // joins it.
        gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(selector), c.rutas[0].c_str());
        ASSERT_TRUE(Esperar_Seleccion(selector, c.rutas));
        gtk_dialog_response(GTK_DIALOG(selector), GTK_RESPONSE_ACCEPT);
        Iterar_Bucle();
        EXPECT_EQ(Dialogo_Enviar_Archivos(), nullptr);
        ASSERT_EQ(llamadas.size(), 1u);
        EXPECT_EQ(llamadas[0].accion, "ofrecer");
        // Sorted before comparing, because the order in which the chooser gives the files is not
        // part of what is tested.
        std::vector<std::string> ofrecidas = llamadas[0].rutas;
        std::sort(ofrecidas.begin(), ofrecidas.end());
        EXPECT_EQ(ofrecidas, c.rutas);
        EXPECT_EQ(llamadas[0].ip, c.ip);
    }
    // Cancelled: nothing is offered.
    llamadas.clear();
    gtk_menu_item_activate(GTK_MENU_ITEM(Widget_Principal("menu_enviar_archivo")));
    // The member of the last round is still selected here, so cancelling must offer nothing even
    // with someone to offer to.
    gtk_dialog_response(GTK_DIALOG(Dialogo_Enviar_Archivos()), GTK_RESPONSE_CANCEL);
    Iterar_Bucle();
    EXPECT_EQ(Dialogo_Enviar_Archivos(), nullptr);
    EXPECT_TRUE(llamadas.empty());
}

// Emits what the toolkit emits on the window when a file manager drops a list of URIs on it.
static void Soltar(const std::string &lista)
{
    // Takes the place of the data a real drag would bring; the fields set below say that the bytes
    // are a list of URIs.
    GtkSelectionData datos = {};
    datos.display = gdk_display_get_default();
    GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
    datos.selection = gdk_atom_intern_static_string("XdndSelection");
    datos.target = uris;
    // Units of 8 bits. The call copies the bytes into a buffer of its own, which is freed at the
    // end of this function.
    gtk_selection_data_set(&datos, uris, 8, (const guchar *)lista.data(), (gint)lista.size());
    GdkDragContext *contexto = gdk_drag_context_new();
    // The arguments go through a variable argument list, which converts nothing, so the info and
    // the time must have the exact unsigned type the signal declares.
    g_signal_emit_by_name(Ventana_Principal_Prueba(), "drag-data-received", contexto, 10, 10, &datos, 0u,
                          (guint)GDK_CURRENT_TIME);
    g_object_unref(contexto);
    g_free(datos.data);
    Iterar_Bucle();
}

TEST_F(Transferencias, DroppedFilesAreOfferedAndOtherUrisIgnored)
{
    // The window takes URI lists.
    GtkTargetList *destinos = gtk_drag_dest_get_target_list(Ventana_Principal_Prueba());
    ASSERT_NE(destinos, nullptr);
    guint info;
    // Without this target GTK would refuse the drop before "drag-data-received", a step that
    // Soltar skips by emitting the signal itself.
    EXPECT_TRUE(gtk_target_list_find(destinos, gdk_atom_intern_static_string("text/uri-list"), &info));

    const char *nombre_equipo = g_get_host_name();
    struct Caso {
        const char *que;
        std::string lista;
        std::vector<std::string> rutas;  // empty: no offer
    } casos[] = {
        {"archivos y una carpeta", "file:///srv/a%20b.txt\r\nfile:///srv/fotos\r\n", {"/srv/a b.txt", "/srv/fotos"}},
        {"otros esquemas y otro equipo fuera",
         "http://x/y.txt\r\nfile:///srv/c\r\nsmb://s/d\r\nfile://otro-equipo/srv/e\r\n# nota\r\n", {"/srv/c"}},
        {"este equipo por su nombre", "file://localhost/srv/f\r\nfile://" + std::string(nombre_equipo) + "/srv/g\r\n",
         {"/srv/f", "/srv/g"}},
        {"nada local", "http://x/y\r\nftp://z/w\r\n", {}},
        {"vacia", "", {}},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        llamadas.clear();
        Soltar(c.lista);
        EXPECT_EQ(Dialogo_Destinatario(), nullptr) << "no member is selected";
        // With nothing local in the drop there must be no call at all, not a call with an empty
        // list.
        if (c.rutas.empty()) {
            EXPECT_TRUE(llamadas.empty());
            continue;
        }
        ASSERT_EQ(llamadas.size(), 1u);
        EXPECT_EQ(llamadas[0].accion, "ofrecer");
        EXPECT_EQ(llamadas[0].rutas, c.rutas);
        EXPECT_EQ(llamadas[0].ip, "-");
    }
}

TEST_F(Transferencias, ADropWithAMemberSelectedAsksToWhom)
{
    // The question names the first file and counts the others: three files give "«a» y 2 más" and
    // the plural "ofrecen", one file gives its name and the singular.
    struct Caso {
        const char *que, *lista, *pregunta;
        bool solo;
        int respuesta;
        const char *ip;  // NULL: no offer
    } casos[] = {
        {"a todos", "file:///srv/informe.pdf\r\n", "¿A quién se ofrece «informe.pdf»?", false, GTK_RESPONSE_ACCEPT,
         "-"},
        {"solo a el", "file:///srv/a\r\nfile:///srv/b\r\nfile:///srv/c\r\n", "¿A quién se ofrecen «a» y 2 más?", true,
         GTK_RESPONSE_ACCEPT, "10.0.0.9"},
        {"cancelado", "file:///srv/a\r\n", "¿A quién se ofrece «a»?", true, GTK_RESPONSE_CANCEL, NULL},
    };
    // Selected once for all the rounds; it is the selected member that makes a drop ask first.
    Seleccionar_Miembro("luis", "10.0.0.9");
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        llamadas.clear();
        Soltar(c.lista);
        EXPECT_TRUE(llamadas.empty()) << "offered before the user chose";
        GtkWidget *dialogo = Dialogo_Destinatario();
        ASSERT_NE(dialogo, nullptr);
        EXPECT_TRUE(gtk_widget_get_visible(dialogo));
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(lookup_widget(dialogo, "pregunta_destinatario"))), c.pregunta);
        // The choice carries the member's name, so the user sees who would get the files.
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(lookup_widget(dialogo, "Solo_a_miembro"))), "Solo a luis");
        if (c.solo)
            gtk_button_clicked(GTK_BUTTON(lookup_widget(dialogo, "Solo_a_miembro")));
        gtk_dialog_response(GTK_DIALOG(dialogo), c.respuesta);
        Iterar_Bucle();
        EXPECT_EQ(Dialogo_Destinatario(), nullptr);
        // Cancelling drops the files even though the member had been picked before.
        if (c.ip == NULL) {
            EXPECT_TRUE(llamadas.empty());
            continue;
        }
        ASSERT_EQ(llamadas.size(), 1u);
        EXPECT_EQ(llamadas[0].ip, c.ip);
        // Of the two cases that reach this line, the one for the member alone dropped three files
        // and the other one.
        EXPECT_EQ(llamadas[0].rutas.size(), c.solo ? 3u : 1u);
    }
    // A second drop before the first is answered replaces the question.
    Soltar("file:///srv/uno\r\n");
    GtkWidget *primera = Dialogo_Destinatario();
    Soltar("file:///srv/dos\r\n");
    ASSERT_NE(Dialogo_Destinatario(), nullptr);
    EXPECT_NE(Dialogo_Destinatario(), primera);
    llamadas.clear();
    gtk_dialog_response(GTK_DIALOG(Dialogo_Destinatario()), GTK_RESPONSE_ACCEPT);
    // The response is handled inside gtk_dialog_response, so the call is already recorded. One
    // record with the second path alone shows that the files of the replaced question were not
    // kept or added to it.
    ASSERT_EQ(llamadas.size(), 1u);
    EXPECT_EQ(llamadas[0].rutas, std::vector<std::string>{"/srv/dos"});
}

// ---- The offer line ----

// The tag on the last line of the conversation that carries an offer's id.
static GtkTextTag *Etiqueta_Oferta(int linea)
{
    // Looks at the tags on the first character of line `linea`, counted from 0, and gives NULL
    // when none of them carries "oferta". The tag found belongs to the buffer and is not to be
    // released.
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(Widget_Principal("Texto_conversacion")));
    GtkTextIter iter;
    gtk_text_buffer_get_iter_at_line(buffer, &iter, linea);
    GtkTextTag *encontrada = NULL;
    GSList *etiquetas = gtk_text_iter_get_tags(&iter);
    for (GSList *l = etiquetas; l != NULL; l = l->next)
        if (g_object_get_data(G_OBJECT(l->data), "oferta") != NULL)
            encontrada = GTK_TEXT_TAG(l->data);
    g_slist_free(etiquetas);
    return encontrada;
}

// Emits the tag's "event" signal directly, so no pointer position or layout is needed. The result
// is what the handler returned: FALSE lets the view go on with the event.
static gboolean Pulsar_Etiqueta(GtkTextTag *etiqueta, GdkEventType tipo, guint boton)
{
    GtkWidget *vista = Widget_Principal("Texto_conversacion");
    GtkTextIter iter;
    // The start of the text, whichever tag is pressed: the handler has to find the offer by its
    // tag and not by this position.
    gtk_text_buffer_get_start_iter(gtk_text_view_get_buffer(GTK_TEXT_VIEW(vista)), &iter);
    GdkEvent *evento = gdk_event_new(tipo);
    // gdk_event_free drops a reference to the event's window, so the event is given one of its
    // own; without it the view's window would lose one it still needs.
    evento->button.window = GDK_WINDOW(g_object_ref(gtk_text_view_get_window(GTK_TEXT_VIEW(vista), GTK_TEXT_WINDOW_TEXT)));
    evento->button.button = boton;
    gboolean resultado = FALSE;
    g_signal_emit_by_name(etiqueta, "event", vista, evento, &iter, &resultado);
    gdk_event_free(evento);
    Iterar_Bucle();
    return resultado;
}

TEST_F(Transferencias, AClickOnAnOfferLineOpensTransferenciasAtItsRow)
{
    GtkWidget *vista = Widget_Principal("Texto_conversacion");
    // Emptied so that the line numbers used below, 0 to 3, are those of this test's four lines.
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(vista)), "", 0);
    Fila_Transferencia uno = Fila(70, TRANSFERENCIA_OFRECIDA), dos = Fila(71, TRANSFERENCIA_OFRECIDA);
    Poner(uno);
    Poner(dos);
    PrintCadena("ana", "hola");
    Conversacion_Mostrar_Oferta("<Ana> ofrece «informe.pdf» (2,3 MB)", uno.id);
    Conversacion_Mostrar_Oferta("<Ana> ofrece «fotos» (1,0 GB)", dos.id);
    PrintCadena("ana", "ahi va");
    EXPECT_EQ(Texto_De_Vista(vista), "<ana>: hola\n<Ana> ofrece «informe.pdf» (2,3 MB)\n"
                                     "<Ana> ofrece «fotos» (1,0 GB)\n<ana>: ahi va\n");
    // The two offers come out joined with no newline between them: the colour covers the text of
    // the line and not its end.
    EXPECT_EQ(Texto_Con_Etiqueta(vista, "Color2"), "<Ana> ofrece «informe.pdf» (2,3 MB)<Ana> ofrece «fotos» (1,0 GB)");
    EXPECT_EQ(Etiqueta_Oferta(0), nullptr);
    EXPECT_EQ(Etiqueta_Oferta(3), nullptr);
    GtkTextTag *etiqueta = Etiqueta_Oferta(2);
    ASSERT_NE(etiqueta, nullptr);
    // Every offer needs its own tag, since the id hangs from the tag.
    EXPECT_NE(etiqueta, Etiqueta_Oferta(1));
    EXPECT_EQ(Id_Texto((const guint8 *)g_object_get_data(G_OBJECT(etiqueta), "oferta")), Id_Texto(dos.id));

    // A press, another button: nothing opens, and the view keeps the event.
    EXPECT_FALSE(Pulsar_Etiqueta(etiqueta, GDK_BUTTON_PRESS, 1));
    EXPECT_FALSE(Pulsar_Etiqueta(etiqueta, GDK_BUTTON_RELEASE, 3));
    EXPECT_EQ(estado_ventana_transferencias, 0);
    // Only the release of the first button opens the window, and even then the event is not
    // swallowed.
    EXPECT_FALSE(Pulsar_Etiqueta(etiqueta, GDK_BUTTON_RELEASE, 1));
    ASSERT_EQ(estado_ventana_transferencias, 1);
    // The second offer was clicked, so a handler that took the first row or the last tag's
    // neighbour would fail the selection checks below.
    EXPECT_TRUE(gtk_widget_get_visible(ventana_transferencias));
    // The row of that offer is selected, so its buttons are at hand.
    EXPECT_TRUE(Seleccionada(dos.id));
    EXPECT_FALSE(Seleccionada(uno.id));
    EXPECT_TRUE(gtk_widget_get_sensitive(Boton("boton_guardar")));
}

// The pointer over an offer is a hand, as over a link, and the text cursor elsewhere.
TEST_F(Transferencias, ThePointerOverAnOfferIsAHand)
{
    GtkWidget *vista = Widget_Principal("Texto_conversacion");
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(vista)), "", 0);
    guint8 id[LONG_ID_FILA] = {7};
    PrintCadena("ana", "hola");
    Conversacion_Mostrar_Oferta("<Ana> ofrece «informe.pdf» (2,3 MB)", id);
    // Gives the view time to lay out the new lines; the positions asked for below depend on that.
    Iterar_Bucle(100);
    GdkWindow *texto = gtk_text_view_get_window(GTK_TEXT_VIEW(vista), GTK_TEXT_WINDOW_TEXT);
    // Moves a made-up pointer over the given line and returns the type of the cursor the text
    // window then has, or -1 when it has none.
    auto Cursor_En = [&](int linea) {
        GtkTextIter iter;
        gtk_text_buffer_get_iter_at_line(gtk_text_view_get_buffer(GTK_TEXT_VIEW(vista)), &iter, linea);
        // Three characters in, so the point is well inside the text of the line and not at its
        // edge.
        gtk_text_iter_forward_chars(&iter, 3);
        GdkRectangle sitio;
        gtk_text_view_get_iter_location(GTK_TEXT_VIEW(vista), &iter, &sitio);
        gint x, y;
        // The location is in buffer coordinates, which do not follow the scrolling, while a motion
        // event is in those of the window. One pixel in and half the height down lands inside the
        // character.
        gtk_text_view_buffer_to_window_coords(GTK_TEXT_VIEW(vista), GTK_TEXT_WINDOW_TEXT, sitio.x + 1,
                                              sitio.y + sitio.height / 2, &x, &y);
        GdkEvent *evento = gdk_event_new(GDK_MOTION_NOTIFY);
        // A reference for the event to give up when it is freed, as in Pulsar_Etiqueta.
        evento->motion.window = GDK_WINDOW(g_object_ref(texto));
        evento->motion.x = x;
        evento->motion.y = y;
        gboolean resultado;
        g_signal_emit_by_name(vista, "motion-notify-event", evento, &resultado);
        gdk_event_free(evento);
        GdkCursor *cursor = gdk_window_get_cursor(texto);
        return cursor != NULL ? (int)gdk_cursor_get_cursor_type(cursor) : -1;
    };
    EXPECT_EQ(Cursor_En(1), GDK_HAND2);
    EXPECT_EQ(Cursor_En(0), GDK_XTERM);
    // Back to the offer a second time, so the change is seen in both directions and not just once.
    EXPECT_EQ(Cursor_En(1), GDK_HAND2);
}

// ---- Quitting ----

static void Activar_Salir(gpointer) { gtk_menu_item_activate(GTK_MENU_ITEM(Widget_Principal("menu_salir"))); }

// Told apart by the exact text, so other dialogs that may be open are not counted. Changing the
// question in the program means changing it here.
static std::vector<GtkWidget *> Preguntas_Salir()
{
    std::vector<GtkWidget *> encontradas;
    for (auto &[dialogo, texto] : Dialogos_Abiertos())
        if (texto == "Hay transferencias en curso. ¿Salir de todos modos?")
            encontradas.push_back(dialogo);
    return encontradas;
}

TEST_F(Transferencias, QuitAsksWhileFilesGoAndCancelKeepsTheProgramRunning)
{
    // Any number above 0 will do to make the quit ask.
    transferencias_en_curso = 1;
    Activar_Salir(NULL);
    Activar_Salir(NULL);
    Iterar_Bucle();
    std::vector<GtkWidget *> preguntas = Preguntas_Salir();
    ASSERT_EQ(preguntas.size(), 1u) << "asked once, however often the user quits";
    GtkMessageType tipo;
    // A property of the dialog and not of its text: it has to be shown as a question.
    g_object_get(preguntas[0], "message-type", &tipo, NULL);
    EXPECT_EQ(tipo, GTK_MESSAGE_QUESTION);
    gtk_dialog_response(GTK_DIALOG(preguntas[0]), GTK_RESPONSE_CANCEL);
    Iterar_Bucle();
    EXPECT_TRUE(Preguntas_Salir().empty());
    // Still running: the window is there and its tick still takes a peer's text in.
    EXPECT_TRUE(gtk_widget_get_visible(Ventana_Principal_Prueba()));
    // Closed at the end of this test, as it does not go through Seleccionar_Miembro and the
    // destructor does not know about it.
    int lejano = Anhadir_Peer_Local("pepe", "10.0.0.1");
    // "sigo aqui" is 9 bytes; a shorter write would leave the peer's text cut.
    ASSERT_EQ(write(lejano, "sigo aqui", 9), 9);
    EXPECT_TRUE(Esperar([] {
        return Texto_De_Vista(Widget_Principal("Texto_conversacion")).find("<pepe>: sigo aqui") != std::string::npos;
    }));
    close(lejano);
}

// In a process of its own (the quit ends the program's state): the main loop ends and the process
// exits with 0, or it exits with 3 when it did not quit (10 s on, or half a second after the answer). `responder`: the answer given to the question once it shows.
static void Salir_En_Proceso_Propio(int en_curso, bool con_acciones, int responder)
{
    // Does not return: it leaves through _exit with 0 when the program quit, 3 when it did not, 4
    // when it asked without reason and 5 when the clean-up failed.
    Ventana_Principal_Prueba();
    Iterar_Bucle();
    transferencias_en_curso = en_curso;
    Set_Acciones_Transferencias(con_acciones ? &ACCIONES : NULL);
    // Static, because the timers below are plain C callbacks and their lambdas can capture
    // nothing.
    static int respuesta;
    respuesta = responder;
    // Ends the process if the main loop goes on for ten seconds, so a quit that does nothing
    // cannot hang the tests.
    g_timeout_add(10000, [](gpointer) -> gboolean { _exit(3); }, NULL);
    // Run from an idle callback, so that the quit arrives with the main loop already running and
    // has a loop to end.
    g_idle_add([](gpointer) -> gboolean { Activar_Salir(NULL); return FALSE; }, NULL);
    // Looks every 50 ms: TRUE keeps the timer while there is no question, and FALSE ends it once
    // the answer is given, so it answers once.
    g_timeout_add(50, [](gpointer) -> gboolean {
        std::vector<GtkWidget *> preguntas = Preguntas_Salir();
        if (preguntas.empty())
            return TRUE;
        // 0 stands for a case in which no question is expected.
        if (respuesta == 0)
            _exit(4);  // asked when it should not have
        gtk_dialog_response(GTK_DIALOG(preguntas[0]), respuesta);
        // A quit comes with the answer; half a second later it never will.
        g_timeout_add(500, [](gpointer) -> gboolean { _exit(3); }, NULL);
        return FALSE;
    }, NULL);
    // Comes back only when the quit ends the loop; the lines after it are the successful way out.
    gtk_main();
    // _exit runs no destructors or exit handlers, so the tests' home folder is removed by hand
    // before it.
    std::string orden = "rm -rf '" + Home_Pruebas() + "'";
    _exit(system(orden.c_str()) == 0 ? 0 : 5);
}

TEST(Salir, QuitsAtOnceWhenNothingRunsAndAfterTheAnswerWhenFilesGo)
{
    // This style starts the test program anew for each exit check and does not go on from a fork,
    // which matters with a toolkit already connected to the display in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Nothing running, or nothing to ask: quits without a question.
    EXPECT_EXIT(Salir_En_Proceso_Propio(0, true, 0), testing::ExitedWithCode(0), "");
    // One file is going, but with no table of actions there is nobody to ask for the number, so
    // the quit goes straight through.
    EXPECT_EXIT(Salir_En_Proceso_Propio(1, false, 0), testing::ExitedWithCode(0), "");
    // Files going: quits once the user says so, and not when the user cancels.
    EXPECT_EXIT(Salir_En_Proceso_Propio(1, true, GTK_RESPONSE_ACCEPT), testing::ExitedWithCode(0), "");
    // 3 is the code of the half-second timer set after the answer: the program was still running
    // then, as it should be after a cancel.
    EXPECT_EXIT(Salir_En_Proceso_Propio(1, true, GTK_RESPONSE_CANCEL), testing::ExitedWithCode(3), "");
}

// Answers the drop's request for data. The list ends with NULL, and the %20 checks that the path
// arrives with its space back.
static void Dar_Uri_Arrastrada(GtkWidget *, GdkDragContext *, GtkSelectionData *datos, guint, guint, gpointer)
{
    gchar *uris[] = {(gchar *)"file:///srv/soltado%20uno.txt", NULL};
    gtk_selection_data_set_uris(datos, uris);
}

// A real drag and drop through the X server: a window of the test's own offers a file's URI, and
// the pointer (driven by xdotool) carries it onto the conversation, the biggest part of the window,
// which must not take it as text. After tags were made in the conversation, which make the view
// set up its own drop targets again.
TEST_F(Transferencias, AFileDraggedOntoTheConversationIsOffered)
{
    guint8 id[LONG_ID_FILA] = {9};
    // Making an offer creates a tag in the conversation, the condition this test needs before the
    // drag.
    Conversacion_Mostrar_Oferta("<Ana> ofrece «x» (1 B)", id);
    // Taken after the offer line is in, so that any difference at the end comes from the drop.
    std::string antes = Texto_De_Vista(Widget_Principal("Texto_conversacion"));
    GtkWidget *origen = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(origen), "Origen");
    GtkWidget *asa = gtk_button_new_with_label("soltado.txt");
    gtk_container_add(GTK_CONTAINER(origen), asa);
    static const GtkTargetEntry destinos[] = {{(gchar *)"text/uri-list", 0, 0}};
    // Lets the button be dragged with the first mouse button and offers only a list of URIs, as a
    // copy.
    gtk_drag_source_set(asa, GDK_BUTTON1_MASK, destinos, 1, GDK_ACTION_COPY);
    g_signal_connect(asa, "drag-data-get", G_CALLBACK(Dar_Uri_Arrastrada), NULL);
    gtk_window_set_default_size(GTK_WINDOW(origen), 120, 60);
    gtk_widget_show_all(origen);
    gtk_window_move(GTK_WINDOW(origen), 0, 0);
    GtkWidget *principal = Ventana_Principal_Prueba();
    gtk_window_present(GTK_WINDOW(principal));
    // Both ends must be on the screen before their positions are read, or the pointer would be
    // sent to the wrong place.
    ASSERT_TRUE(Esperar([&] { return gtk_widget_get_mapped(asa) && gtk_widget_get_mapped(principal); }));
    Iterar_Bucle(300);

    gint ox, oy, px, py;
    gdk_window_get_origin(asa->window, &ox, &oy);
    // A button has no window of its own: asa->window is its parent's, so the button's offset
    // inside it is added before going to the middle. The text window below is the view's own, and
    // half the view's size is enough.
    ox += asa->allocation.x + asa->allocation.width / 2;
    oy += asa->allocation.y + asa->allocation.height / 2;
    GtkWidget *vista = Widget_Principal("Texto_conversacion");
    gdk_window_get_origin(gtk_text_view_get_window(GTK_TEXT_VIEW(vista), GTK_TEXT_WINDOW_TEXT), &px, &py);
    px += vista->allocation.width / 2;
    py += vista->allocation.height / 2;
    // Where the pointer went, told by the widgets themselves: a drag that missed either end fails
    // here, not in the checks that nothing else changed.
    struct Visto {
        bool empezado = false, en_vista = false;
    } visto;
    g_signal_connect(asa, "drag-begin", G_CALLBACK(+[](GtkWidget *, GdkDragContext *, gpointer d) {
                         ((Visto *)d)->empezado = true;
                     }),
                     &visto);
    // Seen as the drop is emitted, before any handler of the view can stop it.
    struct Gancho {
        GtkWidget *vista;
        Visto *visto;
    } gancho = {vista, &visto};
    // An emission hook sees the signal on every widget of the program, which is why the hook
    // compares the widget with the view.
    guint senhal = g_signal_lookup("drag-drop", GTK_TYPE_WIDGET);
    gulong soltado = g_signal_add_emission_hook(
        senhal, 0,
        +[](GSignalInvocationHint *, guint, const GValue *valores, gpointer d) -> gboolean {
            // `valores[0]` is the widget the signal was emitted on; the signal's own arguments
            // come after it.
            Gancho *g = (Gancho *)d;
            if (g_value_get_object(&valores[0]) == (gpointer)g->vista)
                g->visto->en_vista = true;
            // TRUE keeps the hook in place, so it stays until it is removed by id further down.
            return TRUE;
        },
        &gancho, NULL);
    char *xdotool = g_find_program_in_path("xdotool");
    ASSERT_NE(xdotool, nullptr) << "xdotool is missing: the drag cannot be made";
    g_free(xdotool);
    // The pauses give GTK time to follow each step. The move of 20 pixels with the button down
    // passes the distance at which a press becomes a drag, and the last 5 pixels give the view a
    // motion over it before the button is let go.
    std::string orden = "xdotool mousemove " + std::to_string(ox) + " " + std::to_string(oy) +
                        " sleep 0.2 mousedown 1 sleep 0.2 mousemove " + std::to_string(ox + 20) + " " +
                        std::to_string(oy + 20) + " sleep 0.3 mousemove " + std::to_string(px) + " " +
                        std::to_string(py) + " sleep 0.3 mousemove " + std::to_string(px + 5) + " " +
                        std::to_string(py + 5) + " sleep 0.5 mouseup 1";
    gchar *argv[] = {(gchar *)"/bin/sh", (gchar *)"-c", (gchar *)orden.c_str(), NULL};
    GError *error = NULL;
    // Started without waiting for it: this process is both the source and the target of the drag,
    // so its main loop has to run while the pointer moves.
    ASSERT_TRUE(g_spawn_async(NULL, argv, NULL, G_SPAWN_DEFAULT, NULL, NULL, NULL, &error))
        << (error != NULL ? error->message : "");
    bool ofrecido = Esperar([] { return !llamadas.empty(); }, 10000);
    // Goes on a little after the first offer, so a second one, or text put into the conversation,
    // would have time to show up.
    Iterar_Bucle(200);
    // Removed before the checks, which may leave the test early: the hook points at locals of this
    // function.
    g_signal_remove_emission_hook(senhal, soltado);
    gtk_widget_destroy(origen);
    // From here the checks follow the way of the file, from being picked up to being dropped and
    // offered, so the first that fails tells how far it got.
    ASSERT_TRUE(visto.empezado) << "the pointer never picked the file up";
    ASSERT_TRUE(visto.en_vista) << "the file was dropped elsewhere than on the conversation";
    ASSERT_TRUE(ofrecido) << "the drop never reached the window";
    ASSERT_EQ(llamadas.size(), 1u);
    EXPECT_EQ(llamadas[0].rutas, std::vector<std::string>{"/srv/soltado uno.txt"});
    EXPECT_EQ(llamadas[0].ip, "-");
    // The file must end up as an offer and nothing else: neither the line where the user types nor
    // the conversation may have taken the URI as text.
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(Widget_Principal("Text_buffer_usuario"))), "");
    EXPECT_EQ(Texto_De_Vista(Widget_Principal("Texto_conversacion")), antes);
}

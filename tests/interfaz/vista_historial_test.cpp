// The history on screen: the lines before this run at the top of the conversation, the window
// "Historial", the settings, and the built program restarted.
#include <gtest/gtest.h>
#include <gdk/gdkkeysyms.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ventana_preferencias.hpp"
#include "ventana_principal.hpp"
#include "configuracion.hpp"
#include "entorno.hpp"
#include "historial.hpp"
#include "historial_lineas.hpp"
#include "programa.hpp"
#include "support.hpp"
#include "util.hpp"
#include "vista_historial.hpp"
#include "conversacion.hpp"

// The tests share one main window, one history file and one settings object in this process, so
// what a test leaves behind is there for those after it. Sembrar fills the file once; the Vista
// tests type through the window and read back the screen or the file, and the Programa_Historial
// tests start separate processes in a home of their own. A single line is stored under this key,
// and the room's own searches must not find it.
static const char OTRA_LLAVE[] = "Otra_clave_1";
// Five more than the window shows at start, so the cut can be seen: with LINEAS_ANTERIORES at 100
// the lines are numbered 0 to 104 and the screen must begin at 5.
constexpr int SEMBRADAS = LINEAS_ANTERIORES + 5;

// Before the main window is built: a history of earlier runs in the test HOME, one of its lines
// naming this user, another key's line among them, and the settings giving the nick.
class Sembrar : public testing::Environment {
public:
    void SetUp() override
    {
        Escribir_Fichero(Home_Pruebas() + "/.parlox.conf", "NOMBRE \"ana\"\n");
        Iniciar_Historial(LLAVE_HANDSHAKE, NULL, NULL);
        for (int i = 0; i < SEMBRADAS; i++) {
            // With 105 lines this is number 103, an odd one, so it is stored as said by pepe and
            // not as the user's own; it also falls among the lines shown at start.
            std::string texto = i == SEMBRADAS - 2 ? "oye ana, mañana a las diez" : "antigua " + std::to_string(i);
            Guardar_Linea(LLAVE_HANDSHAKE, i % 2 ? "pepe" : "ana", texto.c_str(), i % 2 == 0, 0);
        }
        Guardar_Linea(OTRA_LLAVE, "eva", "de otro grupo", 0, 0);
        Terminar_Historial(10000);
    }
};
// Registered while the program's statics are initialised, ahead of RUN_ALL_TESTS, so its SetUp
// runs before the first test. googletest owns the object and deletes it.
static testing::Environment *const sembrar = testing::AddGlobalTestEnvironment(new Sembrar);

static std::string Conversacion() { return Texto_De_Vista(Widget_Principal("Texto_conversacion")); }

// Splits at each newline and keeps just the lines that end in one: "a\nb\nc" gives "a" and "b".
// Text after the last newline is dropped, and an empty text gives no lines.
static std::vector<std::string> Lineas_De(const std::string &texto)
{
    std::vector<std::string> lineas;
    size_t inicio = 0, fin;
    while ((fin = texto.find('\n', inicio)) != std::string::npos) {
        lineas.push_back(texto.substr(inicio, fin - inicio));
        inicio = fin + 1;
    }
    return lineas;
}

static std::string Hoy(const char *formato)
{
    GDateTime *ahora = g_date_time_new_now_local();
    char *texto = g_date_time_format(ahora, formato);
    std::string s = texto;
    g_free(texto);
    g_date_time_unref(ahora);
    return s;
}

// Puts the shared state back around each test: dialogs closed, modo at 0, no peers, no history
// window and keeping turned on. The conversation text and the lines in the file are not reset, so
// a test cannot count on either being empty.
class Vista : public testing::Test {
protected:
    void SetUp() override
    {
        Ventana_Principal_Prueba();
        // The earlier lines arrive while the main loop runs, after the window is built. The
        // separator comes below them, so once it is there the tests can rely on them.
        ASSERT_TRUE(Esperar([] { return Conversacion().find(SEPARADOR_ANTERIOR) != std::string::npos; }))
            << "the earlier lines never came: " << Conversacion();
        Cerrar_Dialogos();
        modo = 0;
        Tomar_Log();
    }
    void TearDown() override
    {
        Vaciar_Tabla_Peers();
        for (int fd : lejanos)
            close(fd);
        if (Ventana_Historial() != NULL)
            gtk_widget_destroy(Ventana_Historial());
        Cerrar_Dialogos();
        modo = 0;
        Get_Config()->historial = 1;
    }
    void Escribir(const std::string &texto)
    {
        GtkWidget *entrada = Widget_Principal("Text_buffer_usuario");
        gtk_entry_set_text(GTK_ENTRY(entrada), texto.c_str());
        Soltar_Tecla(entrada, GDK_Return);
        Iterar_Bucle();
    }
    // The room's newest lines in the file, "nick|texto|propia|cifrada", newest first.
    std::vector<std::string> Guardadas(int n, const char *busqueda = "")
    {
        // A line is saved in the background, so the pending writes have to be in the file before
        // it is read.
        EXPECT_TRUE(Vaciar_Historial(5000));
        std::vector<std::string> v;
        GPtrArray *lineas = Buscar_Historial(LLAVE_HANDSHAKE, busqueda, 0, n);
        // EXPECT and not ASSERT, since a googletest ASSERT returns without a value and cannot
        // stand in a function that returns one. The test on null below then hands back an empty
        // list.
        EXPECT_NE(lineas, nullptr);
        if (lineas == nullptr)
            return v;
        for (guint i = 0; i < lineas->len; i++) {
            auto *l = (Linea_Historial *)lineas->pdata[i];
            v.push_back(std::string(l->nick) + "|" + l->texto + "|" + std::to_string(l->propia) + "|" +
                        std::to_string(l->cifrada));
        }
        Liberar_Lineas(lineas);
        return v;
    }
    std::vector<int> lejanos;
};

TEST_F(Vista, EarlierLinesShowGreyAndDatedAboveTheSeparatorAndNoneIsAMention)
{
    GtkWidget *vista = Widget_Principal("Texto_conversacion");
    std::vector<std::string> lineas = Lineas_De(Conversacion());
    ASSERT_GE(lineas.size(), (size_t)LINEAS_ANTERIORES + 1);
    // The last hundred of this key's lines, oldest first, each dated today; the other key's none.
    std::regex forma(R"(\[(\d\d/\d\d) \d\d:\d\d\] <(ana|pepe)>: (.*))");
    for (int i = 0; i < LINEAS_ANTERIORES; i++) {
        int n = SEMBRADAS - LINEAS_ANTERIORES + i;
        std::smatch partes;
        ASSERT_TRUE(std::regex_match(lineas[i], partes, forma)) << lineas[i];
        EXPECT_EQ(partes[1], Hoy("%d/%m"));
        EXPECT_EQ(partes[2], n % 2 ? "pepe" : "ana");
        EXPECT_EQ(partes[3], n == SEMBRADAS - 2 ? "oye ana, mañana a las diez" : "antigua " + std::to_string(n));
    }
    EXPECT_EQ(lineas[LINEAS_ANTERIORES], SEPARADOR_ANTERIOR);
    EXPECT_EQ(Conversacion().find("de otro grupo"), std::string::npos);
    // All of it under the grey tag.
    std::string gris = Texto_Con_Etiqueta(vista, ETIQUETA_ANTERIOR);
    // Sizes and positions are both in bytes here, so the tagged text must run from the start
    // through the separator and its newline, which is the + 1, and stop there.
    EXPECT_EQ(gris.size(), Conversacion().find(SEPARADOR_ANTERIOR) + strlen(SEPARADOR_ANTERIOR) + 1);
    GtkTextTag *etiqueta = gtk_text_tag_table_lookup(
        gtk_text_buffer_get_tag_table(gtk_text_view_get_buffer(GTK_TEXT_VIEW(vista))), ETIQUETA_ANTERIOR);
    ASSERT_NE(etiqueta, nullptr);
    GdkColor *color = NULL;
    g_object_get(etiqueta, "foreground-gdk", &color, NULL);
    ASSERT_NE(color, nullptr);
    // Equal red, green and blue make a grey; the ends of the 16-bit range, 0 and 65535, are left
    // out so that black and white do not pass.
    EXPECT_TRUE(color->red == color->green && color->green == color->blue && color->red > 0 && color->red < 65535);
    gdk_color_free(color);
    // The line naming "ana" drew no attention: no hint, no notice, no away answer.
    EXPECT_FALSE(gtk_window_get_urgency_hint(GTK_WINDOW(Ventana_Principal_Prueba())));
    EXPECT_TRUE(Dialogos_Abiertos().empty());
    EXPECT_EQ(Conversacion().find("Estoy fuera"), std::string::npos);

    // A new line goes under the separator, in its own colours.
    Escribir("nueva de hoy");
    std::string texto = Conversacion();
    EXPECT_GT(texto.find("<ana>: nueva de hoy\n"), texto.find(SEPARADOR_ANTERIOR));
    EXPECT_EQ(Texto_Con_Etiqueta(vista, ETIQUETA_ANTERIOR), gris);
}

TEST_F(Vista, TypedReceivedAndAwayLinesAreKeptButNotNotices)
{
    lejanos.push_back(Anhadir_Peer_Local("pepe", "10.0.0.1"));
    Escribir("mía");
    const std::string recibida = "hola desde lejos";
    ASSERT_EQ(send(lejanos[0], recibida.data(), recibida.size(), 0), (ssize_t)recibida.size());
    ASSERT_TRUE(Esperar([&] { return Conversacion().find("<pepe>: " + recibida) != std::string::npos; }));
    // Puts a connection notice on screen between two chat lines. Were it stored, it would take one
    // of the four places checked below.
    PrintMensageDesConexion(1, "pepe");
    modo = 1;
    const std::string mencion = "ana, estás?";
    ASSERT_EQ(send(lejanos[0], mencion.data(), mencion.size(), 0), (ssize_t)mencion.size());
    // Waiting for the answer covers the mention too, as it is the receipt of the mention that sets
    // it off.
    ASSERT_TRUE(Esperar([&] { return Conversacion().find("<ana>: Estoy fuera...") != std::string::npos; }));

    // The socket pair is no TLS link: none of them went encrypted.
    EXPECT_EQ(Guardadas(4), (std::vector<std::string>{"ana|Estoy fuera...|1|0", "pepe|ana, estás?|0|0",
                                                      "pepe|hola desde lejos|0|0", "ana|mía|1|0"}));
    EXPECT_TRUE(Guardadas(10, "conectado").empty()) << "a connection notice was kept";
}

// ---- The window "Historial" ----

static std::vector<std::vector<std::string>> Filas_Historial()
{
    GtkTreeModel *modelo = gtk_tree_view_get_model(GTK_TREE_VIEW(lookup_widget(Ventana_Historial(), "lista_historial")));
    std::vector<std::vector<std::string>> filas;
    GtkTreeIter iter;
    for (gboolean hay = gtk_tree_model_get_iter_first(modelo, &iter); hay; hay = gtk_tree_model_iter_next(modelo, &iter)) {
        char *fecha, *nick, *texto;
        gtk_tree_model_get(modelo, &iter, 0, &fecha, 1, &nick, 2, &texto, -1);
        filas.push_back({fecha, nick, texto});
        g_free(fecha);
        g_free(nick);
        g_free(texto);
    }
    return filas;
}

// What the line under the list says: "Buscando…" while a page is read, "" once it is in.
static std::string Estado_Busqueda()
{
    return gtk_label_get_text(GTK_LABEL(lookup_widget(Ventana_Historial(), "estado_busqueda")));
}

static bool Busqueda_Acabada() { return Estado_Busqueda().empty(); }

// Runs one search from start to end. Activating the entry starts it at once, without the pause
// that typing waits for, and the label must say so before the main loop has run again. The wait
// then runs the loop until the label is empty, so the caller finds the finished rows.
static void Buscar_En_Ventana(const char *texto)
{
    GtkWidget *entrada = lookup_widget(Ventana_Historial(), "entrada_busqueda");
    gtk_entry_set_text(GTK_ENTRY(entrada), texto);
    g_signal_emit_by_name(entrada, "activate");
    EXPECT_EQ(Estado_Busqueda(), "Buscando\u2026");
    EXPECT_TRUE(Esperar(Busqueda_Acabada)) << "the search for [" << texto << "] never ended";
}

TEST_F(Vista, ActionsMenuOpensHistoryAboveQuitWithCtrlH)
{
    GList *items = gtk_container_get_children(GTK_CONTAINER(Widget_Principal("menu_acciones_menu")));
    // The files' items come first.
    ASSERT_EQ(g_list_length(items), 4u);
    EXPECT_EQ(g_list_nth_data(items, 2), Widget_Principal("menu_historial"));
    EXPECT_EQ(g_list_nth_data(items, 3), Widget_Principal("menu_salir")) << "quit is no longer last";
    g_list_free(items);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(Widget_Principal("menu_historial"))))),
                 "Historial");

    ASSERT_EQ(Ventana_Historial(), nullptr);
    ASSERT_TRUE(gtk_accel_groups_activate(G_OBJECT(Ventana_Principal_Prueba()), GDK_h, GDK_CONTROL_MASK));
    Iterar_Bucle();
    GtkWidget *ventana = Ventana_Historial();
    ASSERT_NE(ventana, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(ventana)), "Historial");
    EXPECT_TRUE(gtk_widget_get_visible(ventana));
    // Again: the same window, raised.
    gtk_menu_item_activate(GTK_MENU_ITEM(Widget_Principal("menu_historial")));
    EXPECT_EQ(Ventana_Historial(), ventana);
    GList *columnas = gtk_tree_view_get_columns(GTK_TREE_VIEW(lookup_widget(ventana, "lista_historial")));
    std::vector<std::string> titulos;
    for (GList *l = columnas; l != NULL; l = l->next)
        titulos.push_back(gtk_tree_view_column_get_title(GTK_TREE_VIEW_COLUMN(l->data)));
    g_list_free(columnas);
    EXPECT_EQ(titulos, (std::vector<std::string>{"Fecha", "Nick", "Línea"}));
    gtk_button_clicked(GTK_BUTTON(lookup_widget(ventana, "boton_cerrar_historial")));
    Iterar_Bucle();
    EXPECT_EQ(Ventana_Historial(), nullptr);
}

TEST_F(Vista, HistoryWindowSearchesThisRoomNewestFirst)
{
    Escribir("nos vemos mañana");
    ASSERT_TRUE(Vaciar_Historial(5000));
    gtk_menu_item_activate(GTK_MENU_ITEM(Widget_Principal("menu_historial")));
    ASSERT_NE(Ventana_Historial(), nullptr);
    ASSERT_TRUE(Esperar(Busqueda_Acabada));

    // Matching ignores case and accents, so "manana" finds "mañana"; several words must all be in
    // the line; a trailing * matches by prefix. "antigua 10*" gives 104, 102, 101, 100 and 10,
    // while 103 is missing because that number holds the mention. In the fifth case a working OR
    // would have found the line with "diez", so the empty list shows that OR is not obeyed as an
    // operator. Quotes and a lone minus do not stop "diez" from matching.
    struct {
        const char *busqueda;
        std::vector<std::string> textos;
    } casos[] = {
        {"manana", {"nos vemos mañana", "oye ana, mañana a las diez"}},
        {"MAÑANA diez", {"oye ana, mañana a las diez"}},
        {"antigua 10*", {"antigua 104", "antigua 102", "antigua 101", "antigua 100", "antigua 10"}},
        {"grupo", {}},  // another key's line
        {"(diez OR \"", {}},
        {"\"diez\" -", {"oye ana, mañana a las diez"}},
    };
    for (auto &c : casos) {
        Buscar_En_Ventana(c.busqueda);
        std::vector<std::string> textos;
        for (auto &fila : Filas_Historial()) {
            textos.push_back(fila[2]);
            EXPECT_TRUE(std::regex_match(fila[0], std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d)"))) << fila[0];
        }
        EXPECT_EQ(textos, c.textos) << "searching [" << c.busqueda << "]";
    }
    EXPECT_TRUE(Dialogos_Abiertos().empty());
    auto filas = (Buscar_En_Ventana("vemos"), Filas_Historial());
    ASSERT_EQ(filas.size(), 1u);
    EXPECT_EQ(filas[0][1], "ana");
    EXPECT_EQ(filas[0][0].substr(0, 10), Hoy("%d/%m/%Y"));

    // Typing searches by itself once the typing pauses.
    gtk_entry_set_text(GTK_ENTRY(lookup_widget(Ventana_Historial(), "entrada_busqueda")), "diez");
    // One row is already there from the search for "vemos", so the count alone would pass too
    // early; the text tells the new result from the old.
    ASSERT_TRUE(Esperar(
        [] {
            auto filas = Filas_Historial();
            return filas.size() == 1 && filas[0][2] == "oye ana, mañana a las diez";
        },
        3000));
}

TEST_F(Vista, HistoryWindowGrowsByPagesAsItIsScrolled)
{
    // Three full pages and a rest of 10, so growth ends with a page that is not full. The list
    // should hold one, two and three pages and then all the lines.
    const int nuevas = 3 * LINEAS_POR_PAGINA + 10;
    for (int i = 0; i < nuevas; i++)
        Guardar_Linea(LLAVE_HANDSHAKE, "pepe", ("pagina " + std::to_string(i)).c_str(), 0, 0);
    ASSERT_TRUE(Vaciar_Historial(5000));
    gtk_menu_item_activate(GTK_MENU_ITEM(Widget_Principal("menu_historial")));
    Buscar_En_Ventana("pagina");
    Iterar_Bucle(200);
    EXPECT_EQ(Filas_Historial().size(), (size_t)LINEAS_POR_PAGINA) << "more than a page read before any scroll";

    GtkAdjustment *ajuste = gtk_scrolled_window_get_vadjustment(
        GTK_SCROLLED_WINDOW(lookup_widget(Ventana_Historial(), "scroll_historial")));
    std::vector<size_t> tamanhos;
    for (int i = 0; i < 6; i++) {
        size_t antes = Filas_Historial().size();
        gtk_adjustment_set_value(ajuste, ajuste->upper - ajuste->page_size);
        // While rows remain, this waits for them with the long limit; once all are in, the short
        // one is enough to see that no more come.
        Esperar([&] { return Filas_Historial().size() > antes; }, antes < (size_t)nuevas ? 3000 : 100);
        EXPECT_TRUE(Esperar(Busqueda_Acabada));
        Iterar_Bucle(50);
        tamanhos.push_back(Filas_Historial().size());
    }
    EXPECT_EQ(tamanhos[0], 2u * LINEAS_POR_PAGINA);
    EXPECT_EQ(tamanhos.back(), (size_t)nuevas);
    auto filas = Filas_Historial();
    for (int i = 0; i < nuevas; i++)
        EXPECT_EQ(filas[i][2], "pagina " + std::to_string(nuevas - 1 - i));
}

// Another process holds every reader's place in the file (the locks of the WAL index's read marks),
// as a copy in the middle of a long checkpoint or recovery can: a reader can start no transaction
// until it lets go. Let go at the end of the scope, or when the test process dies.
class Lectores_Bloqueados {
public:
    // Starts the child that takes the locks and waits until it has reported. It has to be another
    // process, because POSIX record locks do not conflict within the one that holds them. If a
    // pipe, the fork or the lock fails, Puesto() stays false.
    explicit Lectores_Bloqueados(const std::string &shm)
    {
        int listo[2], fin[2];
        if (pipe(listo) != 0 || pipe(fin) != 0)
            return;
        hijo = fork();
        if (hijo == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(listo[0]);
            // Without this the child would itself hold a writing end of fin, and its read below
            // would never see the end.
            close(fin[1]);
            int fd = open(shm.c_str(), O_RDWR);
            struct flock cerrojo = {};
            cerrojo.l_type = F_WRLCK;
            cerrojo.l_whence = SEEK_SET;
            cerrojo.l_start = 120 + 3;  // the read marks' locks, 3 to 7, after the index's first 120 bytes
            cerrojo.l_len = 5;
            // F_SETLK does not wait: if another process holds one of these bytes at this moment,
            // it fails at once and the child reports '0'.
            char ok = fd >= 0 && fcntl(fd, F_SETLK, &cerrojo) == 0 ? '1' : '0';
            if (write(listo[1], &ok, 1) != 1)
                _exit(1);
            char c;
            while (read(fin[0], &c, 1) > 0) {
            }
            // _exit and not exit, so that the forked copy neither runs the test program's exit
            // handlers nor flushes its copy of the buffered output.
            _exit(0);
        }
        close(listo[1]);
        close(fin[0]);
        fin_escritura = fin[1];
        char ok = '0';
        puesto = hijo > 0 && read(listo[0], &ok, 1) == 1 && ok == '1';
        close(listo[0]);
    }
    ~Lectores_Bloqueados() { Soltar(); }
    bool Puesto() const { return puesto; }
    // Called by the test and again by the destructor: both members go to -1, so the second call
    // does nothing. Waiting for the child matters, because its locks are gone for certain once it
    // has ended.
    void Soltar()
    {
        if (fin_escritura >= 0)
            close(fin_escritura);
        fin_escritura = -1;
        if (hijo > 0)
            waitpid(hijo, NULL, 0);
        hijo = -1;
    }

private:
    pid_t hijo = -1;
    int fin_escritura = -1;
    bool puesto = false;
};

// A search that must wait for the file never holds the window: the line under the list says it
// is searching while the loop goes on, and the rows come once the file can be read.
TEST_F(Vista, ASearchWaitingForTheFileNeverHoldsTheWindow)
{
    Escribir("una línea que espera su turno");
    ASSERT_TRUE(Vaciar_Historial(5000));
    gtk_menu_item_activate(GTK_MENU_ITEM(Widget_Principal("menu_historial")));
    ASSERT_TRUE(Esperar(Busqueda_Acabada));
    char *ruta = Ruta_Historial();
    std::string shm = std::string(ruta) + "-shm";
    g_free(ruta);
    Lectores_Bloqueados bloqueo(shm);
    ASSERT_TRUE(bloqueo.Puesto()) << "could not lock the readers out of " << shm;

    // Times in microseconds: when the timer last ran, and the longest gap between two runs. A main
    // loop that is held cannot run the timer, so the hold shows up as a gap.
    struct Medida {
        gint64 ultima = 0, hueco_max = 0;
    } medida;
    medida.ultima = g_get_monotonic_time();
    guint fuente = g_timeout_add(
        10,
        [](gpointer datos) -> gboolean {
            auto *m = (Medida *)datos;
            gint64 ahora = g_get_monotonic_time();
            m->hueco_max = MAX(m->hueco_max, ahora - m->ultima);
            m->ultima = ahora;
            return TRUE;
        },
        &medida);
    GtkWidget *entrada = lookup_widget(Ventana_Historial(), "entrada_busqueda");
    gtk_entry_set_text(GTK_ENTRY(entrada), "turno");
    g_signal_emit_by_name(entrada, "activate");  // a search held here counts in the gap
    Iterar_Bucle(1000);
    EXPECT_EQ(Estado_Busqueda(), "Buscando\u2026");
    EXPECT_TRUE(Filas_Historial().empty());
    bloqueo.Soltar();
    EXPECT_TRUE(Esperar([] { return Filas_Historial().size() == 1; }, 8000)) << "the rows never came";
    // Removed before the ASSERT below, which may leave the function, because the timer writes into
    // a local variable.
    g_source_remove(fuente);
    ASSERT_EQ(Filas_Historial().size(), 1u);
    EXPECT_EQ(Filas_Historial()[0][2], "una línea que espera su turno");
    EXPECT_TRUE(Esperar(Busqueda_Acabada));
    // A generous bound: a search on the main loop would hold it until the file let go, a second.
    EXPECT_LT(medida.hueco_max, 500 * 1000) << "the main loop was held for " << medida.hueco_max << " us";
}

// ---- Settings ----

static bool Activo(GtkWidget *ventana, const char *nombre)
{
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(lookup_widget(ventana, nombre)));
}

TEST_F(Vista, KeepCheckTurnsKeepingOffAndOnAndIsWrittenOnlyWhenOff)
{
    Directorio_Temporal dir;
    // Each pass starts from the setting in antes and flips it: on to off, off to on, on to off
    // again. The last pass leaves it off, and TearDown turns it back on.
    for (int antes : {1, 0, 1}) {
        SCOPED_TRACE(antes);
        gtk_button_clicked(GTK_BUTTON(Widget_Principal("boton_preferencias")));
        Iterar_Bucle();
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(lookup_widget(ventana_preferencias, "Guardar_conversacion"))),
                     nullptr);
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(lookup_widget(ventana_preferencias, "label37"))),
                     "Guardar la conversación");
        EXPECT_EQ(Activo(ventana_preferencias, "Guardar_conversacion"), antes == 1);
        gtk_button_clicked(GTK_BUTTON(lookup_widget(ventana_preferencias, "Guardar_conversacion")));
        gtk_button_clicked(GTK_BUTTON(lookup_widget(ventana_preferencias, "boton_aceptar_preferencias")));
        Iterar_Bucle();
        EXPECT_EQ(Get_Config()->historial, !antes);

        std::string texto = "con el ajuste a " + std::to_string(!antes);
        Escribir(texto);
        EXPECT_EQ(Guardadas(1, texto.c_str()).size(), (size_t)!antes);

        std::string fichero = dir.Fichero("conf");
        Guarda_Configuracion(fichero.c_str());
        // Turned off, the setting is written as HISTORIAL 0; turned on, it is left out. With antes
        // at 1 the setting has just become 0, so the text must be there.
        EXPECT_EQ(Leer_Fichero(fichero).find("HISTORIAL 0\n") != std::string::npos, antes == 1);
    }
}

// Gives two answers to the same question, NO and then YES: the lines must outlive the first and be
// gone after the second. The seeded lines go too, so a test that searches the file for them has to
// be defined above this one.
TEST_F(Vista, ClearingAsksFirstThenDeletesThisRoomsLines)
{
    Escribir("para borrar");
    ASSERT_FALSE(Guardadas(1, "borrar").empty());
    gtk_menu_item_activate(GTK_MENU_ITEM(Widget_Principal("menu_historial")));
    ASSERT_TRUE(Esperar([] { return !Filas_Historial().empty(); }));
    gtk_button_clicked(GTK_BUTTON(Widget_Principal("boton_preferencias")));
    Iterar_Bucle();
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(lookup_widget(ventana_preferencias, "label38"))), "Borrar historial");

    for (int respuesta : {GTK_RESPONSE_NO, GTK_RESPONSE_YES}) {
        gtk_button_clicked(GTK_BUTTON(lookup_widget(ventana_preferencias, "boton_borrar_historial")));
        Iterar_Bucle();
        auto dialogos = Dialogos_Abiertos();
        ASSERT_EQ(dialogos.size(), 1u);
        EXPECT_EQ(dialogos[0].second, "¿Borrar el historial de esta conversación?");
        // On the second turn this also shows that the NO before it deleted nothing.
        EXPECT_FALSE(Guardadas(1, "borrar").empty()) << "deleted before the answer";
        gtk_dialog_response(GTK_DIALOG(dialogos[0].first), respuesta);
        Iterar_Bucle();
        EXPECT_TRUE(Dialogos_Abiertos().empty());
    }
    EXPECT_TRUE(Guardadas(1).empty()) << "lines left after the deletion";
    // The window is not asked to search again; it has to follow the deletion by itself.
    EXPECT_TRUE(Esperar([] { return Filas_Historial().empty(); }));
    GPtrArray *otra = Buscar_Historial(OTRA_LLAVE, "", 0, 10);
    ASSERT_NE(otra, nullptr);
    EXPECT_EQ(otra->len, 1u) << "another key's lines went too";
    Liberar_Lineas(otra);
    gtk_button_clicked(GTK_BUTTON(lookup_widget(ventana_preferencias, "boton_cerrar_preferencias")));
}

// A history file found damaged while running: one notice naming where it went, and the chat goes on.
TEST_F(Vista, ADamagedFileIsToldOnceOverTheWindowAndChattingGoesOn)
{
    char *ruta = Ruta_Historial();
    std::string fichero = ruta;
    g_free(ruta);
    Terminar_Historial(5000);
    Escribir_Fichero(fichero, std::string(5000, '\x5a'));
    // The write-ahead log and its index belong to the old contents and must not be found beside
    // the new ones.
    unlink((fichero + "-wal").c_str());
    unlink((fichero + "-shm").c_str());
    Get_Config()->historial = 1;
    Seguir_Ajuste_Historial();
    Escribir("sigo aquí");
    ASSERT_TRUE(Esperar([] { return !Dialogos_Abiertos().empty(); }));
    Iterar_Bucle(300);
    auto dialogos = Dialogos_Abiertos();
    ASSERT_EQ(dialogos.size(), 1u);
    EXPECT_NE(dialogos[0].second.find(fichero + ".danado-" + Hoy("%Y-%m-%d")), std::string::npos) << dialogos[0].second;
    // The line typed after the damage is not lost, and it is alone: the new file starts with none
    // of the older lines.
    EXPECT_EQ(Guardadas(5), std::vector<std::string>{"ana|sigo aquí|1|0"});
    Escribir("y sigo");
    EXPECT_EQ(Guardadas(5).size(), 2u);
    EXPECT_EQ(Dialogos_Abiertos().size(), 1u);
}

// ---- The built program ----

class Programa_Historial : public testing::Test {
protected:
    // Kept apart from the HOME of the test process. Copies started in one test share it, so they
    // share the settings and the history file too.
    Directorio_Temporal home;
};

TEST_F(Programa_Historial, TwoCopiesInOneHomeKeepTheirLinesAndARestartShowsThem)
{
    Directorio_Temporal trabajo1, trabajo2, trabajo3;
    {
        Programa una(home.Ruta(), trabajo1.Ruta());
        ASSERT_NE(una.Esperar_Ventana(), 0ul);
        Programa otra(home.Ruta(), trabajo2.Ruta());  // cannot listen: "Invitado"
        ASSERT_NE(otra.Esperar_Ventana(), 0ul);
        una.Decir("primera de la una");
        otra.Decir("dicha por la otra");
        una.Decir("segunda de la una");
        ASSERT_TRUE(Hasta([&] { return otra.Conversacion().find("dicha por la otra") != std::string::npos; }));
        ASSERT_TRUE(Hasta([&] { return una.Conversacion().find("segunda de la una") != std::string::npos; }));
        otra.Teclas("ctrl+q");
        EXPECT_EQ(otra.Esperar_Salida(), 0);
        una.Teclas("ctrl+q");
        EXPECT_EQ(una.Esperar_Salida(), 0);
    }
    // The block above has ended both copies, so the earlier lines this one shows must come from
    // the file.
    Programa luego(home.Ruta(), trabajo3.Ruta());
    ASSERT_NE(luego.Esperar_Ventana(), 0ul);
    std::string texto;
    ASSERT_TRUE(Hasta([&] { return (texto = luego.Conversacion()).find(SEPARADOR_ANTERIOR) != std::string::npos; }))
        << texto;
    auto lineas = Lineas_De(texto);
    ASSERT_GE(lineas.size(), 4u);
    std::string fecha = R"(\[\d\d/\d\d \d\d:\d\d\] )";
    EXPECT_TRUE(std::regex_match(lineas[0], std::regex(fecha + "<[^>]+>: primera de la una"))) << lineas[0];
    EXPECT_TRUE(std::regex_match(lineas[1], std::regex(fecha + "<Invitado>: dicha por la otra"))) << lineas[1];
    EXPECT_TRUE(std::regex_match(lineas[2], std::regex(fecha + "<[^>]+>: segunda de la una"))) << lineas[2];
    EXPECT_EQ(lineas[3], SEPARADOR_ANTERIOR);
    luego.Teclas("ctrl+q");
    EXPECT_EQ(luego.Esperar_Salida(), 0);
}

TEST_F(Programa_Historial, TurnedOffNoFileIsWrittenAndTheSettingsStayAsTheyWere)
{
    Directorio_Temporal trabajo;
    const std::string ajustes = "TIMEOUT_IN 200\nTIMEOUT_OUT 200\nHISTORIAL 0\n";
    // Written before the start because the program reads it then. These are the lines it would
    // write itself for these values, so the file must come out of the run the same to the byte.
    Escribir_Fichero(home.Fichero(".parlox.conf"), ajustes);
    Programa parlox(home.Ruta(), trabajo.Ruta());
    ASSERT_NE(parlox.Esperar_Ventana(), 0ul);
    parlox.Decir("esto no se guarda");
    ASSERT_TRUE(Hasta([&] { return parlox.Conversacion().find("esto no se guarda") != std::string::npos; }));
    parlox.Teclas("ctrl+q");
    EXPECT_EQ(parlox.Esperar_Salida(), 0);
    EXPECT_FALSE(g_file_test(home.Fichero(".local/share/parlox").c_str(), G_FILE_TEST_EXISTS));
    EXPECT_EQ(Leer_Fichero(home.Fichero(".parlox.conf")), ajustes);
}

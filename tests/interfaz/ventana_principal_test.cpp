/*
 * Drives the main window through the GTK main loop and checks both what the user sees and what the
 * peers receive. A plain peer is an entry in the peer table whose far descriptor the test holds:
 * text sent there is read by a tick and printed, and answers come back on the same descriptor.
 * Framed peers are played by a scripted link that sends frames built here. The window's
 * conversation, the peer table, the mode and the nick are shared state, so the base fixture resets
 * them around each test, and derived fixtures add helpers for typing, for the list and for the
 * view.
 */
#include <gtest/gtest.h>
#include <gdk/gdkkeysyms.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "configuracion.hpp"
#include "conversacion.hpp"
#include "enmarcado.hpp"
#include "enlace_guionizado.hpp"
#include "entorno.hpp"
#include "historial.hpp"
#include "historial_lineas.hpp"
#include "lista_peers.hpp"
#include "net.hpp"
#include "support.hpp"
#include "tramas.hpp"
#include "transporte.hpp"
#include "util.hpp"
#include "ventana_principal.hpp"
#include "vista_al_dia.hpp"
#include "vista_historial.hpp"

// Tells whether the program closed its end of the connection behind `fd`: an orderly close makes
// the socket readable and recv then returns 0. A timeout or a poll error counts as not closed.
// Unread data also gives false, and one byte of it is consumed, so read what is expected before
// asking.
static bool Cerrado_Lejano(int fd, int ms = 2000)
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

static std::string Conversacion() { return Texto_De_Vista(Widget_Principal("Texto_conversacion")); }

class Principal : public testing::Test {
protected:
    void SetUp() override
    {
        Ventana_Principal_Prueba();
        // Pending events run before the reset below, so that what they cause does not end up in
        // the test's starting state.
        Iterar_Bucle();
        Vaciar_Tabla_Peers();
        GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(Widget_Principal("Texto_conversacion")));
        gtk_text_buffer_set_text(buffer, "", 0);
        modo = 0;
        // The tests rely on this nick twice: as the prefix of own lines, "<ana>: ", and as the
        // word that makes a peer's text a mention.
        Set_Nombre("ana");
        Cerrar_Dialogos();
        // Taken last, to discard what the steps above may have logged.
        Tomar_Log();
    }
    void TearDown() override
    {
        // The peers leave the table before their far ends are closed, so that no tick can find one
        // lost and print about it.
        Vaciar_Tabla_Peers();
        for (int fd : lejanos)
            close(fd);
        Cerrar_Dialogos();
        // Setting an item that is already active emits no signal, so the menu alone does not
        // guarantee the mode; the variable is written as well.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(Widget_Principal("menu_normal")), TRUE);
        modo = 0;
    }
    // Adds a plain peer and returns its far descriptor, which TearDown closes. A test that closes
    // one itself must also take it out of `lejanos`.
    int Par(const char *nombre, const char *ip = "10.0.0.1")
    {
        int fd = Anhadir_Peer_Local(nombre, ip);
        lejanos.push_back(fd);
        return fd;
    }
    // Text from the far end of a peer, taken in by the next ticks.
    void Decir(int lejano, const std::string &texto)
    {
        // A short send would leave the peer with a different text, so the whole size is demanded.
        // A failing ASSERT leaves this helper but not the test that called it; the test goes on
        // with the failure recorded.
        ASSERT_EQ(send(lejano, texto.data(), texto.size(), 0), (ssize_t)texto.size());
    }
    std::vector<int> lejanos;
};

// Checks what must be ready once the window is shown: the two text tags that the conversation's
// lines use, the small logo, and a peer list that already has a model and its columns.
TEST_F(Principal, ShowHandlerPreparesTagsLogoAndList)
{
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(Widget_Principal("Texto_conversacion")));
    GtkTextTagTable *tabla = gtk_text_buffer_get_tag_table(buffer);
    struct {
        const char *nombre;
        // GdkColor channels have 16 bits, so 65535 is full intensity: the first tag is pure red
        // and the second pure blue.
        guint16 rojo, verde, azul;
    } etiquetas[] = {{"Color", 65535, 0, 0}, {"Color2", 0, 0, 65535}};
    for (auto &e : etiquetas) {
        GtkTextTag *tag = gtk_text_tag_table_lookup(tabla, e.nombre);
        ASSERT_NE(tag, nullptr) << e.nombre;
        GdkColor *color = NULL;
        g_object_get(tag, "foreground-gdk", &color, NULL);
        ASSERT_NE(color, nullptr);
        EXPECT_EQ(color->red, e.rojo);
        EXPECT_EQ(color->green, e.verde);
        EXPECT_EQ(color->blue, e.azul);
        // Reading a boxed property gives a copy that the caller must free.
        gdk_color_free(color);
    }

    GdkPixbuf *logo = gtk_image_get_pixbuf(GTK_IMAGE(Widget_Principal("image5")));
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(logo), 143);
    EXPECT_EQ(gdk_pixbuf_get_height(logo), 64);

    EXPECT_EQ(ListaPeers, Widget_Principal("ListaPeers"));
    GtkTreeModel *modelo = gtk_tree_view_get_model(GTK_TREE_VIEW(ListaPeers));
    ASSERT_NE(modelo, nullptr);
    // The model has one column more than the view shows. Its order is index, ip, name, while the
    // view shows name and then ip; the index stays hidden and ties a row to its place in the peer
    // table.
    ASSERT_EQ(gtk_tree_model_get_n_columns(modelo), 3);
    EXPECT_EQ(gtk_tree_model_get_column_type(modelo, 0), G_TYPE_INT);
    EXPECT_EQ(gtk_tree_model_get_column_type(modelo, 1), G_TYPE_STRING);
    EXPECT_EQ(gtk_tree_model_get_column_type(modelo, 2), G_TYPE_STRING);
    ASSERT_NE(gtk_tree_view_get_column(GTK_TREE_VIEW(ListaPeers), 0), nullptr);
    EXPECT_STREQ(gtk_tree_view_column_get_title(gtk_tree_view_get_column(GTK_TREE_VIEW(ListaPeers), 0)), "nombre");
    EXPECT_STREQ(gtk_tree_view_column_get_title(gtk_tree_view_get_column(GTK_TREE_VIEW(ListaPeers), 1)), "ip");
    EXPECT_EQ(gtk_tree_view_get_column(GTK_TREE_VIEW(ListaPeers), 2), nullptr);
}

TEST_F(Principal, CloseButtonIconifiesAndTheWindowStateIsTracked)
{
    GtkWidget *ventana = Ventana_Principal_Prueba();
    // Cleared by the toolkit if the close destroys the window.
    GtkWidget *vigilada = ventana;
    g_object_add_weak_pointer(G_OBJECT(ventana), (gpointer *)&vigilada);
    // A delete event is what the toolkit receives when the user closes the window; handing it to
    // gtk_main_do_event runs the same handlers without needing a click.
    GdkEvent *evento = gdk_event_new(GDK_DELETE);
    // gdk_event_free drops a reference on the event's window, so the event is given one of its
    // own; without it the window would lose a reference that belongs to the widget.
    evento->any.window = GDK_WINDOW(g_object_ref(ventana->window));
    gtk_main_do_event(evento);
    gdk_event_free(evento);

    // Iconifying is a request to the window manager, answered later by a state event, so the
    // variable is waited for and not read at once.
    ASSERT_TRUE(Esperar([] { return ventana_minimizada == 1; })) << "no window manager iconified the window";
    ASSERT_EQ(vigilada, ventana) << "closing destroyed the main window";
    // `vigilada` is a local variable: if the weak pointer stayed registered, destroying the window
    // later would write to a stack address that is no longer in use.
    g_object_remove_weak_pointer(G_OBJECT(ventana), (gpointer *)&vigilada);
    EXPECT_TRUE(gdk_window_get_state(ventana->window) & GDK_WINDOW_STATE_ICONIFIED);

    gtk_window_deiconify(GTK_WINDOW(ventana));
    EXPECT_TRUE(Esperar([] { return ventana_minimizada == 0; }));
}

TEST_F(Principal, ModeMenuSwitchesBetweenNormalAndAway)
{
    GtkWidget *normal = Widget_Principal("menu_normal");
    GtkWidget *fuera = Widget_Principal("modo_fuera");
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(normal)));
    struct {
        GtkWidget *item;
        int modo;
    } pasos[] = {{fuera, 1}, {fuera, 1}, {normal, 0}, {normal, 0}, {fuera, 1}};
    // The steps activate an item twice in a row on purpose. A plain check item would switch itself
    // off the second time; here the item has to stay ticked and the mode has to stay as it was.
    for (auto &p : pasos) {
        gtk_menu_item_activate(GTK_MENU_ITEM(p.item));
        EXPECT_EQ(modo, p.modo);
        EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(p.item)));
    }
}

class Linea : public Principal {
protected:
    GtkWidget *Entrada() { return Widget_Principal("Text_buffer_usuario"); }
    void Escribir(const std::string &texto, guint tecla = GDK_Return)
    {
        // The text goes into the entry in one piece, as a paste would, and under the entry's own
        // length limit. The key event that follows is what may submit it.
        gtk_entry_set_text(GTK_ENTRY(Entrada()), texto.c_str());
        Soltar_Tecla(Entrada(), tecla);
        Iterar_Bucle();
    }
};

TEST_F(Linea, ReturnPrintsUnderOwnNickAndSendsExactBytes)
{
    int lejano = Par("pepe");
    Escribir("hola");
    EXPECT_EQ(Conversacion(), "<ana>: hola\n");
    // The colour covers the nick's prefix up to and including the space after the colon; the text
    // itself carries no such tag.
    EXPECT_EQ(Texto_Con_Etiqueta(Widget_Principal("Texto_conversacion"), "Color"), "<ana>: ");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(Entrada())), "");
    // The peer gets the bare text: the nick, the colon and the line break exist only on the user's
    // own screen.
    EXPECT_EQ(Leer_Lejano(lejano), "hola");
}

TEST_F(Linea, KeypadEnterAndOtherKeysChangeNothing)
{
    int lejano = Par("pepe");
    // GDK_KP_Enter is a different key value from GDK_Return, so a handler that compares with
    // Return does not see it. The typed text must survive in the entry in all four cases.
    for (guint tecla : {(guint)GDK_KP_Enter, (guint)GDK_a, (guint)GDK_space, (guint)GDK_Escape}) {
        Escribir("hola", tecla);
        EXPECT_EQ(Conversacion(), "") << tecla;
        EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(Entrada())), "hola");
    }
    // Proving that nothing arrives costs the full wait, hence the short limit of 200 ms.
    EXPECT_EQ(Leer_Lejano(lejano, 200), "");
}

TEST_F(Linea, EmptyLinePrintsThePrefixAndSendsNothing)
{
    int lejano = Par("pepe");
    Escribir("");
    // An empty line is still shown to the user, prefix and break included, although nothing goes
    // to the peer.
    EXPECT_EQ(Conversacion(), "<ana>: \n");
    EXPECT_EQ(Leer_Lejano(lejano, 200), "");
}

TEST_F(Linea, LongPastesAreHeldTo255CharactersAndNeverSplitACharacter)
{
    // The units take one, two and three bytes in UTF-8. The limit counts characters, so the
    // longest texts sent are 255, 510 and 765 bytes; a limit in bytes would cut the last two cases
    // short.
    struct {
        std::string unidad;
    } casos[] = {{"x"}, {"ñ"}, {"€"}};
    for (auto &c : casos) {
        int lejano = Par("pepe");
        std::string pegado, esperado;
        for (int i = 0; i < 300; i++)
            pegado += c.unidad;
        for (int i = 0; i < 255; i++)
            esperado += c.unidad;
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(Widget_Principal("Texto_conversacion"))),
                                 "", 0);
        Escribir(pegado);
        EXPECT_EQ(Conversacion(), "<ana>: " + esperado + "\n") << c.unidad;
        EXPECT_EQ(Leer_Lejano(lejano), esperado) << c.unidad;
        // Each case adds its own peer, so the table is emptied before the next one; otherwise the
        // earlier peer would be sent the next text too.
        Vaciar_Tabla_Peers();
    }
}

class Refresco : public Principal {};

TEST_F(Refresco, TextsFromTwoPeersPrintInTableOrderAndAreEmptied)
{
    int a = Par("pepe");
    int b = Par("luis");
    // Sent in the opposite order to the table, and both before the loop runs: the printed order
    // can then come only from the peers' places in the table.
    Decir(b, "segundo");
    Decir(a, "primero");
    // "segundo" belongs to the later entry, so once it shows, the line of the first peer must
    // already be there.
    ASSERT_TRUE(Esperar([] { return Conversacion().find("segundo") != std::string::npos; }));
    EXPECT_EQ(Conversacion(), "<pepe>: primero\n<luis>: segundo\n");
    // Printing consumes the text: each peer's buffer is emptied and the update flag cleared, or
    // the next tick would print the same lines again.
    EXPECT_STREQ(Get_Lista()->peers[0].mensaje, "");
    EXPECT_STREQ(Get_Lista()->peers[1].mensaje, "");
    EXPECT_EQ(is_Conversacion_updated(), 0);
}

// The lines of earlier runs come from the history's thread while the window already runs. A peer's
// line shown before they come stays under them: they and the separator go on top, grey, and the
// line keeps its own colours.
TEST_F(Refresco, EarlierLinesThatComeAfterALiveLineStillGoOnTop)
{
    // A room of its own, so that no line this program kept in other tests is among them.
    const char *sala = "Anteriores12";
    // The history that was already running is ended before another is started on this test's room.
    Terminar_Historial(5000);
    Iniciar_Historial(sala, NULL, NULL);
    Guardar_Linea(sala, "pepe", "de ayer", 0, 0);
    Guardar_Linea(sala, "ana", "hasta mañana", 1, 0);
    // Ending the history here completes the run that wrote the two lines, so that the start below
    // reads them as lines of an earlier run.
    Terminar_Historial(5000);
    // Read again as at start; the answer comes through the main loop, which does not run until the
    // peer's line is on screen.
    Iniciar_Historial(sala, Mostrar_Anteriores, NULL);
    Decir(Par("luis"), "ya estoy");
    // The tick is called directly because running the main loop would also let the history answer.
    // It is repeated up to 50 times, since one call need not find the text already there.
    for (int i = 0; i < 50 && Conversacion().empty(); i++)
        Timeout_event(NULL);
    ASSERT_EQ(Conversacion(), "<luis>: ya estoy\n") << "the history answered first, or the line never showed";

    bool llegaron = Esperar([] { return Conversacion().find(SEPARADOR_ANTERIOR) != std::string::npos; });
    Terminar_Historial(5000);
    // The configured room is opened again before the ASSERT below, which could otherwise leave the
    // test with later lines going to this room.
    Iniciar_Historial(Get_Config()->llave, NULL, NULL);
    ASSERT_TRUE(llegaron) << "the earlier lines never came: " << Conversacion();
    std::string texto = Conversacion();
    // Everything up to the separator and the line break after it; the extra 1 is that break.
    std::string encima = texto.substr(0, texto.find(SEPARADOR_ANTERIOR) + strlen(SEPARADOR_ANTERIOR) + 1);
    // Date and time depend on the clock, so their shape is matched and not their value. The
    // separator is inserted into the expression as it stands, so it is read as a pattern too.
    EXPECT_TRUE(std::regex_match(encima, std::regex(R"(\[\d\d/\d\d \d\d:\d\d\] <pepe>: de ayer\n)"
                                                    R"(\[\d\d/\d\d \d\d:\d\d\] <ana>: hasta mañana\n)" +
                                                    std::string(SEPARADOR_ANTERIOR) + "\n")))
        << texto;
    EXPECT_EQ(texto.substr(encima.size()), "<luis>: ya estoy\n");
    GtkWidget *vista = Widget_Principal("Texto_conversacion");
    // The grey tag must cover exactly the block on top, separator and break included, and must not
    // run into the live line below it.
    EXPECT_EQ(Texto_Con_Etiqueta(vista, ETIQUETA_ANTERIOR), encima);
    EXPECT_EQ(Texto_Con_Etiqueta(vista, "Color"), "<luis>: ");
}

// A burst of live lines from a framed peer, as frames: `n` lines numbered from 0, those in
// `nombran` naming the user.
static std::string Rafaga(int n, const std::vector<int> &nombran)
{
    std::string bytes;
    auto l = std::make_unique<Linea_Trama>();
    // A random author for each burst keeps its sequence numbers, which start at 1 again, apart
    // from those of any other burst.
    for (int i = 0; i < LONG_AUTOR; i++)
        l->autor.b[i] = (std::uint8_t)g_random_int();
    // Room for the largest nick and text besides the header, with 1024 bytes to spare; the same
    // area serves for every line.
    std::vector<std::uint8_t> area(CABECERA_TRAMA + 1024 + MAX_NICK_TRAMA + MAX_TEXTO_TRAMA);
    for (int i = 0; i < n; i++) {
        l->secuencia = i + 1;
        l->momento = g_get_real_time();
        g_strlcpy(l->nick, "pepe", sizeof l->nick);
        bool nombra = std::find(nombran.begin(), nombran.end(), i) != nombran.end();
        std::string texto = "linea " + std::to_string(i) + (nombra ? " para ana" : " de la rafaga, sin mas");
        g_strlcpy(l->texto, texto.c_str(), sizeof l->texto);
        // Trama_Linea returns the size of the frame it wrote, and only that part of the area is
        // appended. The frames follow each other without a gap, as they would in a stream.
        bytes.append((const char *)area.data(), Trama_Linea(l.get(), area.data(), area.size()));
    }
    return bytes;
}

// A burst of 1,500 live lines from a framed peer, two of them naming the user who is away: they
// show in order over several passes, each in an iteration of the main loop of its own and of at
// most about MAX_TEXTO_VISTA of text, and the mentions get one away answer, once the burst is all
// read and shown.
TEST_F(Refresco, ABurstOfFramedLinesShowsOverSeveralPassesAndItsMentionsGetOneAnswer)
{
    constexpr int N = 1500;
    int a = Par("luis");  // a plain peer: the away answer reaches it as text
    Enlace_Guionizado e;
    ASSERT_TRUE(Enlazar_Aqui("pepe", &e)) << "eco '" << e.eco << "', nick '" << e.nick << "'";
    gtk_menu_item_activate(GTK_MENU_ITEM(Widget_Principal("modo_fuera")));
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(Widget_Principal("Texto_conversacion")));
    // Linking and the change of mode may have printed something, so the view is emptied before the
    // lengths are sampled.
    gtk_text_buffer_set_text(buffer, "", 0);

    // The buffer's length after each iteration of the main loop, run here one at a time.
    std::vector<int> muestras;
    ASSERT_TRUE(e.Enviar(Rafaga(N, {10, 1200})));
    const std::string ultima = "<pepe>: linea " + std::to_string(N - 1) + " de la rafaga, sin mas\n";
    auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a bound on the wait only
    while (Conversacion().find(ultima) == std::string::npos && std::chrono::steady_clock::now() < fin) {
        // One iteration, which may block until a source is ready. Taking the length after each one
        // is what allows growth to be assigned to single iterations; a helper that runs the loop
        // for a while would merge several passes into one sample.
        g_main_context_iteration(NULL, TRUE);
        muestras.push_back(gtk_text_buffer_get_char_count(buffer));
    }
    std::string texto = Conversacion();
    ASSERT_NE(texto.find(ultima), std::string::npos) << "the burst never all showed";

    size_t donde = 0;
    for (int i = 0; i < N; i++) {
        std::string linea = "<pepe>: linea " + std::to_string(i) + (i == 10 || i == 1200 ? " para ana\n" : " de la rafaga, sin mas\n");
        // The search starts where the previous line ended, so a line that is present but out of
        // order is not found either.
        size_t aqui = texto.find(linea, donde);
        ASSERT_NE(aqui, std::string::npos) << "line " << i << " missing or out of order";
        donde = aqui + linea.size();
    }
    int pasadas = 0, mayor = 0;
    for (size_t k = 1; k < muestras.size(); k++) {
        // An iteration in which the buffer grew counts as a pass. Iterations that served other
        // sources leave the length as it was and add nothing.
        pasadas += muestras[k] > muestras[k - 1];
        mayor = std::max(mayor, muestras[k] - muestras[k - 1]);
    }
    // A pass shows up to MAX_TEXTO_VISTA of text and the line that crosses it, in an iteration of
    // its own. Each line is 29 to 32 characters of text and 9 more of its nick's prefix and break.
    int caracteres = 0;
    // The text as the limit counts it, without prefix or break: 22 characters of ending, 6 of
    // "linea " and the digits. For 1,500 lines that is 42,000 + 4,890 = 46,890; the two mentions
    // are shorter, which makes the figure 26 too high.
    for (int i = 0; i < N; i++)
        caracteres += (int)strlen(" de la rafaga, sin mas") + 6 + (int)std::to_string(i).size();
    EXPECT_GE(pasadas, caracteres / (int)MAX_TEXTO_VISTA) << "the burst showed in fewer passes";
    // The limit is on text, but the buffer also grows by the prefix and the break. Of the plain
    // lines the shortest has the worst ratio, 29 of text to 38 shown, so the limit plus one
    // crossing line of 32 is scaled by 38 / 29.
    EXPECT_LE(mayor, (int)((MAX_TEXTO_VISTA + 32) * 38 / 29)) << "an iteration showed more than a pass's share";
    printf("%d pasadas, a lo sumo %d caracteres entre dos\n", pasadas, mayor);

    // However many reading turns the burst took, the mentions are answered once, after all of it.
    Iterar_Bucle(300);
    EXPECT_EQ(Leer_Lejano(a), "Estoy fuera...") << "the two mentions are answered once";
    size_t respuesta = Conversacion().find("<ana>: Estoy fuera...\n");
    EXPECT_NE(respuesta, std::string::npos);
    EXPECT_GT(respuesta, texto.find(ultima)) << "answered before the burst was all shown";
    // Searching on from just after the first answer shows that there is no second one.
    EXPECT_EQ(Conversacion().find("<ana>: Estoy fuera...\n", respuesta + 1), std::string::npos);
    e.Cerrar();
}

TEST_F(Refresco, PendingTextWithTheFlagClearIsNotPrinted)
{
    Par("pepe");
    // The text is written straight into the table and the flag cleared, so that the two disagree:
    // the flag decides whether anything is printed, and skipped text must stay in its buffer.
    g_strlcpy(Get_Lista()->peers[0].mensaje, "pendiente", sizeof Get_Lista()->peers[0].mensaje);
    end_Conversacion_update();
    Refrescar_Conversacion();
    EXPECT_EQ(Conversacion(), "");
    EXPECT_STREQ(Get_Lista()->peers[0].mensaje, "pendiente");
}

TEST_F(Refresco, MentionWhileIconifiedInNormalModeRestoresTheWindowWithOneDialog)
{
    int a = Par("pepe");
    int b = Par("luis");
    GtkWidget *ventana = Ventana_Principal_Prueba();

    Decir(a, "hola ana");  // not iconified: no dialog
    ASSERT_TRUE(Esperar([] { return Conversacion().find("hola ana") != std::string::npos; }));
    EXPECT_TRUE(Dialogos_Abiertos().empty());

    gtk_window_iconify(GTK_WINDOW(ventana));
    ASSERT_TRUE(Esperar([] { return ventana_minimizada == 1; })) << "no window manager iconified the window";
    Decir(a, "ana?");
    // Two peers name the user while the window is iconified, yet the checks below allow a single
    // dialog.
    Decir(b, "oye ana");
    ASSERT_TRUE(Esperar([] { return Conversacion().find("oye ana") != std::string::npos; }));
    EXPECT_TRUE(Esperar([] { return ventana_minimizada == 0; }));
    auto dialogos = Dialogos_Abiertos();
    ASSERT_EQ(dialogos.size(), 1u);
    EXPECT_EQ(dialogos[0].second, "Alguien esta hablandote.");
    // A modal dialog would keep the user from typing an answer in the main window while it is
    // open.
    EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(dialogos[0].first)));
    EXPECT_EQ(Leer_Lejano(a, 200), "");  // no away reply in normal mode

    // The dialog is closed by its response handler once the user answers, not by the code that
    // opened it.
    gtk_dialog_response(GTK_DIALOG(dialogos[0].first), GTK_RESPONSE_OK);
    Iterar_Bucle();
    EXPECT_TRUE(Dialogos_Abiertos().empty());
}

TEST_F(Refresco, AwayModeAnswersOncePerTickToEveryPeer)
{
    int a = Par("pepe");
    int b = Par("luis");
    int c = Par("eva");
    gtk_menu_item_activate(GTK_MENU_ITEM(Widget_Principal("modo_fuera")));
    Decir(a, "ana?");
    Decir(b, "oye ana");
    ASSERT_TRUE(Esperar([] { return Conversacion().find("Estoy fuera") != std::string::npos; }));
    // Runs on a little longer, so that a second answer, if one were made, would be caught by the
    // comparison below.
    Iterar_Bucle(100);
    EXPECT_EQ(Conversacion(), "<pepe>: ana?\n<luis>: oye ana\n<ana>: Estoy fuera...\n");
    // "eva" said nothing and still gets the text: the away answer is an ordinary line sent to all
    // peers, not a reply to those who asked.
    for (int fd : {a, b, c})
        EXPECT_EQ(Leer_Lejano(fd), "Estoy fuera...");
    EXPECT_TRUE(Dialogos_Abiertos().empty());
}

TEST_F(Refresco, AwayRepliesOfAnotherCopyNeverStartAnEndlessExchange)
{
    // Two copies away, nicks that occur in the away text: the reply of one never triggers the other.
    for (const char *nick : {"Est", "fuera", "y"}) {
        Set_Nombre(nick);
        int a = Par("otro");
        gtk_menu_item_activate(GTK_MENU_ITEM(Widget_Principal("modo_fuera")));
        Decir(a, "Estoy fuera...");
        ASSERT_TRUE(Esperar([] { return Conversacion().find("Estoy fuera...") != std::string::npos; }));
        Iterar_Bucle(100);
        // Nothing goes back although the mode is away and the nick occurs in the text.
        EXPECT_EQ(Leer_Lejano(a, 200), "") << nick;
        EXPECT_EQ(Conversacion(), "<otro>: Estoy fuera...\n") << nick;
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(Widget_Principal("Texto_conversacion"))),
                                 "", 0);
        Vaciar_Tabla_Peers();
    }
}

TEST_F(Refresco, EmptyNickNeverTriggersEitherRule)
{
    Set_Nombre("");
    int a = Par("pepe");
    gtk_menu_item_activate(GTK_MENU_ITEM(Widget_Principal("modo_fuera")));
    Decir(a, "hola a todos");
    ASSERT_TRUE(Esperar([] { return Conversacion().find("hola a todos") != std::string::npos; }));
    // Away mode is on, so a wrongly detected mention would show as an answer at the far end; the
    // extra time gives it the chance to appear.
    Iterar_Bucle(100);
    EXPECT_EQ(Leer_Lejano(a, 200), "");
    EXPECT_TRUE(Dialogos_Abiertos().empty());
}

TEST_F(Refresco, TextThatIsNotUtf8ShowsAsWindows1252)
{
    int a = Par("pep\xe9");
    // Byte 0xE9 is "é" in Windows-1252, while 0x81 is assigned to no character there and becomes
    // U+FFFD, the bytes EF BF BD. The space after \xe9 also ends the escape, which would otherwise
    // take in a following hexadecimal digit such as "a".
    Decir(a, "caf\xe9 a\x81z");
    ASSERT_TRUE(Esperar([] { return Conversacion().find("caf") != std::string::npos; }));
    EXPECT_EQ(Conversacion(), "<pepé>: café a\xef\xbf\xbdz\n");
}

class ListaDePeers : public Principal {
protected:
    void Mostrar_Tabla()
    {
        gtk_tree_view_set_model(GTK_TREE_VIEW(ListaPeers), actualizar_Lista_Peers());
        // The view holds its own reference to the model, so the one from actualizar_Lista_Peers is
        // dropped and the model lives exactly as long as the view uses it.
        g_object_unref(gtk_tree_view_get_model(GTK_TREE_VIEW(ListaPeers)));
    }
    std::vector<std::string> Filas()
    {
        std::vector<std::string> filas;
        GtkTreeModel *modelo = gtk_tree_view_get_model(GTK_TREE_VIEW(ListaPeers));
        GtkTreeIter it;
        for (gboolean hay = gtk_tree_model_get_iter_first(modelo, &it); hay; hay = gtk_tree_model_iter_next(modelo, &it)) {
            int indice;
            gchar *ip, *nombre;
            gtk_tree_model_get(modelo, &it, 0, &indice, 1, &ip, 2, &nombre, -1);
            filas.push_back(std::to_string(indice) + " " + nombre + " " + ip);
            // gtk_tree_model_get returns copies of string columns, which the caller frees.
            g_free(ip);
            g_free(nombre);
        }
        return filas;
    }
    void Seleccionar(int fila)
    {
        GtkTreePath *camino = gtk_tree_path_new_from_indices(fila, -1);
        gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(ListaPeers)), camino);
        gtk_tree_path_free(camino);
    }
};

TEST_F(ListaDePeers, RemovingTheSelectedRowDisconnectsExactlyThatPeer)
{
    int a = Par("pepe", "10.0.0.1");
    int b = Par("luis", "10.0.0.2");
    int c = Par("eva", "10.0.0.3");
    Mostrar_Tabla();
    EXPECT_EQ(Filas(), (std::vector<std::string>{"0 pepe (sin cifrar) 10.0.0.1", "1 luis (sin cifrar) 10.0.0.2", "2 eva (sin cifrar) 10.0.0.3"}));

    // The middle row is chosen so that an index off by one in either direction would disconnect a
    // different peer and show in the checks.
    Seleccionar(1);
    Captura_Salida salida;
    gtk_button_clicked(GTK_BUTTON(Widget_Principal("Boton_eliminar_peer")));
    EXPECT_EQ(salida.Texto(), "Desconectando a luis\n");
    EXPECT_EQ(Conversacion(), "Perdida conexion con luis.\n");
    EXPECT_EQ(Texto_Con_Etiqueta(Widget_Principal("Texto_conversacion"), "Color2"), "Perdida conexion con luis.");
    EXPECT_TRUE(Cerrado_Lejano(b));
    // The rows are numbered again after a removal: "eva" moves from 2 to 1. A list still showing
    // the old numbers would make the next removal act on the wrong entry.
    EXPECT_EQ(Filas(), (std::vector<std::string>{"0 pepe (sin cifrar) 10.0.0.1", "1 eva (sin cifrar) 10.0.0.3"}));
    // An open connection keeps poll waiting for its whole time, so these two checks use 100 ms
    // each and not the default 2 seconds.
    EXPECT_FALSE(Cerrado_Lejano(a, 100) || Cerrado_Lejano(c, 100));
}

TEST_F(ListaDePeers, APeerLostInATickLeavesTheShownListInThatTick)
{
    Par("pepe", "10.0.0.1");
    int b = Par("luis", "10.0.0.2");
    Par("eva", "10.0.0.3");
    Mostrar_Tabla();
    // A first tick with all three connected shows that the rows change because of the close below
    // and not because of the tick itself.
    Timeout_event(NULL);
    ASSERT_EQ(Filas(), (std::vector<std::string>{"0 pepe (sin cifrar) 10.0.0.1", "1 luis (sin cifrar) 10.0.0.2", "2 eva (sin cifrar) 10.0.0.3"}));

    // The far end closes; the very next tick finds it and the list on screen drops its row.
    close(b);
    // TearDown must not close this number a second time: by then the system may have given it to
    // another descriptor.
    lejanos.erase(std::find(lejanos.begin(), lejanos.end(), b));
    Captura_Salida salida;
    // The tick is called directly and once, so the row has to go in the same call that finds the
    // connection closed.
    Timeout_event(NULL);
    EXPECT_NE(salida.Texto().find("Fallo o cierre de conexion de luis\n"), std::string::npos) << salida.Texto();
    EXPECT_EQ(Filas(), (std::vector<std::string>{"0 pepe (sin cifrar) 10.0.0.1", "1 eva (sin cifrar) 10.0.0.3"}));
}

TEST_F(ListaDePeers, NothingSelectedDoesNothing)
{
    Par("pepe");
    Mostrar_Tabla();
    Captura_Salida salida;
    gtk_button_clicked(GTK_BUTTON(Widget_Principal("Boton_eliminar_peer")));
    EXPECT_EQ(salida.Texto(), "");
    // Without a selection the button must not fall back on some default index, so the single peer,
    // at index 0, has to remain.
    EXPECT_EQ(Get_Lista()->num_peers, 1);
    EXPECT_EQ(Conversacion(), "");
}

// Changes of away mode that come together from one framed peer (as many as a link may send in a
// second; more drop it): the list is drawn again once or twice, not once for each, and shows the
// last; a single change later shows too.
TEST_F(ListaDePeers, AwayChangesThatComeTogetherRedrawTheListOnceAndShowTheLast)
{
    Enlace_Guionizado e;
    ASSERT_TRUE(Enlazar_Aqui("pepe", &e)) << "eco '" << e.eco << "', nick '" << e.nick << "'";
    ASSERT_TRUE(Esperar([&] { return Filas() == std::vector<std::string>{"0 pepe 127.0.0.1"}; }))
        << testing::PrintToString(Filas());
    // Counts how often the list is given a new model, as each such change emits "notify::model".
    // The handler is connected after the first row has shown, so the drawing caused by linking is
    // not counted.
    int modelos = 0;
    gulong vigia = g_signal_connect(ListaPeers, "notify::model",
                                    G_CALLBACK(+[](GObject *, GParamSpec *, gpointer n) { ++*(int *)n; }), &modelos);
    constexpr int CAMBIOS = MAX_PRESENCIAS_POR_SEGUNDO - 1;  // odd: the last is away
    std::string bytes;
    std::uint8_t area[64];
    for (int i = 0; i < CAMBIOS; i++)
        bytes.append((const char *)area, Trama_Presencia(i % 2 == 0, area, sizeof area));  // the last: away
    ASSERT_TRUE(e.Enviar(bytes));
    ASSERT_TRUE(Esperar([&] { return Filas() == std::vector<std::string>{"0 pepe (fuera) 127.0.0.1"}; }))
        << testing::PrintToString(Filas());
    // Time for late redraws to happen, so that the count below includes them.
    Iterar_Bucle(600);
    EXPECT_EQ(Filas(), std::vector<std::string>{"0 pepe (fuera) 127.0.0.1"});
    // At least one redraw is needed to show the change; the second is allowed because the burst
    // may be read in two parts.
    EXPECT_GE(modelos, 1);
    EXPECT_LE(modelos, 2) << "drawn again for each change";
    // The frame is written to `area` while the arguments are evaluated, and the string is built
    // from it afterwards, so the buffer can be used again within this expression.
    ASSERT_TRUE(e.Enviar(std::string((const char *)area, Trama_Presencia(0, area, sizeof area))));
    EXPECT_TRUE(Esperar([&] { return Filas() == std::vector<std::string>{"0 pepe 127.0.0.1"}; }))
        << testing::PrintToString(Filas());
    // The handler writes to the local counter, so it has to be disconnected before the test
    // returns.
    g_signal_handler_disconnect(ListaPeers, vigia);
    e.Cerrar();
}

TEST_F(ListaDePeers, ATickWithoutChangesKeepsTheSelection)
{
    Par("pepe");
    Par("luis");
    Mostrar_Tabla();
    Seleccionar(1);
    GtkTreeModel *antes = gtk_tree_view_get_model(GTK_TREE_VIEW(ListaPeers));
    Iterar_Bucle(1100);  // at least two ticks
    // A new model would clear the selection, and with it the peer the user is about to remove. The
    // same pointer shows that the ticks left the model in place.
    EXPECT_EQ(gtk_tree_view_get_model(GTK_TREE_VIEW(ListaPeers)), antes);
    GtkTreeModel *modelo;
    GtkTreeIter it;
    ASSERT_TRUE(gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(ListaPeers)), &modelo, &it));
    int indice;
    gtk_tree_model_get(modelo, &it, 0, &indice, -1);
    EXPECT_EQ(indice, 1);
}

// ---- The conversation view follows the end ----

class Vista : public Principal {
protected:
    // The helpers look the widgets up by name at each call and keep no pointer of their own.
    GtkTextView *Texto() { return GTK_TEXT_VIEW(Widget_Principal("Texto_conversacion")); }
    GtkAdjustment *Vertical()
    {
        return gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(Widget_Principal("scroll_conversacion")));
    }
    // Lets the view lay out what was appended and carry out the scroll it queued.
    void Asentar() { Iterar_Bucle(100); }
    // Whether the last chat line (the one before the empty line the closing break opens) lies
    // wholly within the part of the scrolled window the user sees.
    ::testing::AssertionResult Ultima_Linea_Visible()
    {
        GtkTextBuffer *buffer = gtk_text_view_get_buffer(Texto());
        int lineas = gtk_text_buffer_get_line_count(buffer);
        if (lineas < 2)
            return ::testing::AssertionFailure() << "the conversation is empty";
        GtkTextIter ultima;
        // A buffer that ends in a break counts one more, empty line after it: "<pepe>: hola\n" has
        // two lines, and the last chat line is number 2 - 2 = 0. This is also why fewer than two
        // lines means an empty conversation.
        gtk_text_buffer_get_iter_at_line(buffer, &ultima, lineas - 2);
        int y, alto, x_vista, y_vista, x_marco, y_marco;
        gtk_text_view_get_line_yrange(Texto(), &ultima, &y, &alto);
        // Two steps of conversion: from buffer coordinates, which ignore scrolling, to the text
        // view's, and then to those of the scrolled window, whose height limits what is visible.
        gtk_text_view_buffer_to_window_coords(Texto(), GTK_TEXT_WINDOW_WIDGET, 0, y, &x_vista, &y_vista);
        GtkWidget *marco = Widget_Principal("scroll_conversacion");
        if (!gtk_widget_translate_coordinates(GTK_WIDGET(Texto()), marco, x_vista, y_vista, &x_marco, &y_marco))
            return ::testing::AssertionFailure() << "the view is not realized";
        // Both edges must be inside: a line cut off at the top or the bottom does not count as
        // visible.
        if (y_marco >= 0 && y_marco + alto <= marco->allocation.height)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "last line at " << y_marco << "-" << y_marco + alto
                                             << " of a scrolled window " << marco->allocation.height
                                             << " pixels tall";
    }
    // A tick prints everything `lejano` sent.
    void Recibir(int lejano, const std::string &texto, const std::string &final)
    {
        Decir(lejano, texto);
        // `final` should be the end of what is sent, as the wait stops as soon as it shows; the
        // layout and the scroll are given time only after that.
        ASSERT_TRUE(Esperar([&] { return Conversacion().find(final) != std::string::npos; })) << final;
        Asentar();
    }
};

TEST_F(Vista, OneTickThatPrintsManyLinesEndsWithTheLastLineShown)
{
    int lejano = Par("pepe");
    std::string mensaje;
    // The last line goes without a break, as printing adds one of its own; the chat line examined
    // at the end is then "linea 40" and not an empty one.
    for (int i = 1; i <= 40; i++)
        mensaje += "linea " + std::to_string(i) + (i < 40 ? "\n" : "");
    Recibir(lejano, mensaje, "linea 40");
    GtkAdjustment *ajuste = Vertical();
    // Makes sure there is something to scroll: if all the lines fitted, the last one would be
    // visible whatever the view did.
    ASSERT_GT(ajuste->upper, ajuste->page_size) << "40 lines should not fit the window";
    EXPECT_TRUE(Ultima_Linea_Visible());
}

TEST_F(Vista, OneLineATickKeepsTheLastLineShown)
{
    int lejano = Par("pepe");
    std::string historia;
    for (int i = 1; i <= 40; i++)
        historia += "antes " + std::to_string(i) + "\n";
    Recibir(lejano, historia, "antes 40");
    for (int i = 1; i <= 5; i++) {
        // The break is part of the awaited text, so the wait ends only when the line has been
        // printed whole.
        Recibir(lejano, "mensaje " + std::to_string(i), "mensaje " + std::to_string(i) + "\n");
        // Checked after every line: a view that falls one line behind would be missed if a later
        // tick made up for it.
        ASSERT_TRUE(Ultima_Linea_Visible()) << "after line " << i;
    }
}

TEST_F(Vista, AWordWiderThanTheViewWrapsWithoutHorizontalScrolling)
{
    int lejano = Par("pepe");
    Recibir(lejano, std::string(300, 'x'), std::string(300, 'x'));
    GtkTextIter inicio;
    gtk_text_buffer_get_start_iter(gtk_text_view_get_buffer(Texto()), &inicio);
    int filas = 1;
    GtkTextIter fila = inicio;
    while (gtk_text_view_forward_display_line(Texto(), &fila) && gtk_text_iter_get_line(&fila) == 0)
        filas++;
    EXPECT_GT(filas, 1) << "the long word stays on one display line";
    GtkAdjustment *horizontal =
        gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(Widget_Principal("scroll_conversacion")));
    // The upper bound of the horizontal adjustment is the width of the content; when it does not
    // exceed the page there is nothing to scroll sideways.
    EXPECT_LE(horizontal->upper, horizontal->page_size) << "the text is wider than the view";
    EXPECT_TRUE(Ultima_Linea_Visible());
}

// A run of LARGO_PALABRA_PARTIDA characters with no space wraps between characters, its whole line
// (wrapped at words, a few kilobytes of it cost tens of milliseconds a line); everything shorter,
// and so every typed line, keeps wrapping at words. Read back as the view lays each line out.
TEST_F(Vista, ALongUnbrokenRunWrapsItsLineBetweenCharactersAndTypedLinesKeepWrappingAtWords)
{
    std::string palabras;
    // Twelve characters a turn, so it stops after 334 turns with 4,008: far longer in total than
    // the typed limit, but without a long unbroken run.
    while (palabras.size() < 4000)
        palabras += "hola charla ";
    const std::string larga(LARGO_PALABRA_PARTIDA, 'x');
    std::string en_enhes;
    // Each "ñ" is two bytes. The run has the limit's length in characters and twice that in bytes;
    // the case with substr(2), one character less, must still wrap at words, which a count in
    // bytes would get wrong.
    for (int i = 0; i < LARGO_PALABRA_PARTIDA; i++)
        en_enhes += "\u00f1";
    struct Caso {
        const char *que;
        std::string texto;
        GtkWrapMode modo;
    } casos[] = {
        {"a short line", "hola a todos", GTK_WRAP_WORD_CHAR},
        {"the longest word a typed line holds", std::string(255, 'x'), GTK_WRAP_WORD_CHAR},
        {"4 KB of ordinary words", palabras, GTK_WRAP_WORD_CHAR},
        {"a run of exactly the length", larga, GTK_WRAP_CHAR},
        {"the length in characters of two bytes", en_enhes, GTK_WRAP_CHAR},
        {"one character short of it in characters of two bytes", en_enhes.substr(2), GTK_WRAP_WORD_CHAR},
        {"4 KB of one word after ordinary words", "mira: " + std::string(4000, 'x') + " fin", GTK_WRAP_CHAR},
    };
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(Texto());
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        gtk_text_buffer_set_text(buffer, "", 0);
        PrintCadena("pepe", "antes");
        PrintCadena("pepe", c.texto.c_str());
        PrintCadena("pepe", "despues");
        Asentar();
        for (int linea = 0; linea < 3; linea++) {
            GtkTextIter inicio;
            gtk_text_buffer_get_iter_at_line(buffer, &inicio, linea);
            GtkTextAttributes *atributos = gtk_text_view_get_default_attributes(Texto());
            // Starts from the view's defaults and lays the tags in force at the iterator over
            // them, so a line without a wrapping tag reports the view's own mode.
            gtk_text_iter_get_attributes(&inicio, atributos);
            EXPECT_EQ(atributos->wrap_mode, linea == 1 ? c.modo : GTK_WRAP_WORD_CHAR) << "line " << linea;
            gtk_text_attributes_unref(atributos);
        }
        GtkAdjustment *horizontal =
            gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(Widget_Principal("scroll_conversacion")));
        EXPECT_LE(horizontal->upper, horizontal->page_size) << "the text is wider than the view";
        EXPECT_EQ(Conversacion(), "<pepe>: antes\n<pepe>: " + c.texto + "\n<pepe>: despues\n");
    }
}

// The same in a block of caught-up lines, which goes into the view as one text: only the line with
// the long run wraps between characters.
TEST_F(Vista, ALongUnbrokenRunInACaughtUpBlockWrapsOnlyItsLine)
{
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(Texto());
    gtk_text_buffer_set_text(buffer, "", 0);
    const char *textos[] = {"buenos dias", "una de 300: ", "adios"};
    auto l = std::make_unique<Linea_Trama>();
    for (int i = 0; i < 3; i++) {
        l->secuencia = i + 1;
        // An hour in the past, with i microseconds added so that the three moments differ and keep
        // their order.
        l->momento = g_get_real_time() - (gint64)3600 * G_USEC_PER_SEC + i;
        l->atrasada = 1;
        g_strlcpy(l->nick, "pepe", sizeof l->nick);
        std::string texto = textos[i] + (i == 1 ? std::string(300, 'x') : "");
        g_strlcpy(l->texto, texto.c_str(), sizeof l->texto);
        // Zero means the line was not taken as live. It is therefore not on screen yet, and the
        // test waits for the block below.
        ASSERT_EQ(0, Al_Dia_Linea(l.get())) << "taken for a live line";
    }
    ASSERT_TRUE(Esperar([] { return Conversacion().find("adios") != std::string::npos; })) << Conversacion();
    Asentar();
    ASSERT_EQ(gtk_text_buffer_get_line_count(buffer), 5) << Conversacion();  // header, three, and the last break
    for (int linea = 0; linea < 4; linea++) {
        GtkTextIter inicio;
        gtk_text_buffer_get_iter_at_line(buffer, &inicio, linea);
        GtkTextAttributes *atributos = gtk_text_view_get_default_attributes(Texto());
        gtk_text_iter_get_attributes(&inicio, atributos);
        EXPECT_EQ(atributos->wrap_mode, linea == 2 ? GTK_WRAP_CHAR : GTK_WRAP_WORD_CHAR) << "line " << linea;
        gtk_text_attributes_unref(atributos);
    }
}

TEST_F(Vista, ScrolledUpTheViewStaysAndOwnLineBringsTheEndBack)
{
    int lejano = Par("pepe");
    std::string mensaje;
    for (int i = 1; i <= 60; i++)
        mensaje += "antigua " + std::to_string(i) + "\n";
    Recibir(lejano, mensaje, "antigua 60");
    ASSERT_TRUE(Ultima_Linea_Visible());

    gtk_adjustment_set_value(Vertical(), 0);  // the user goes back to the first lines
    Asentar();
    // Confirms that the view stays at the top by itself before new text comes; otherwise the next
    // check could not tell what moved it.
    ASSERT_EQ(Vertical()->value, 0);

    Recibir(lejano, "nueva", "nueva\n");
    EXPECT_EQ(Vertical()->value, 0) << "new text pulled the view away from what the user reads";
    // The line did arrive, below the part on view: the view stayed where it was and did not merely
    // miss the text.
    EXPECT_FALSE(Ultima_Linea_Visible());

    gtk_entry_set_text(GTK_ENTRY(Widget_Principal("Text_buffer_usuario")), "vuelvo");
    Soltar_Tecla(Widget_Principal("Text_buffer_usuario"), GDK_Return);
    Asentar();
    // The line is sent as usual too; being scrolled up changes only what the view does.
    EXPECT_EQ(Leer_Lejano(lejano), "vuelvo");
    EXPECT_TRUE(Ultima_Linea_Visible()) << "an own line did not bring the end into view";

    // Back at the end, the view follows the peers again.
    Recibir(lejano, "otra", "otra\n");
    // The own line both scrolled down and resumed the following, so a peer's next line is shown
    // without the user touching the scroll bar.
    EXPECT_TRUE(Ultima_Linea_Visible());
}

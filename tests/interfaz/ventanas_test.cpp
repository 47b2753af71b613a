/*
 * Drives the contact book, add-contact, preferences and about windows through their real widgets
 * and checks their layout, how they open and close, and what they store. A test presses buttons
 * found by registry name, lets the main loop turn, then reads back the configuration record, the
 * peer table, the window flags and the open dialogs. That state belongs to the whole process, so
 * the fixture copies the record and the nick before a test and puts them back after it. Tables of
 * expected values feed most checks, one row at a time. The tests that connect first give up the
 * program's listening port to a scripted peer.
 */
#include <gtest/gtest.h>
#include <gdk/gdkkeysyms.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "acerca_de.hpp"
#include "agenda.hpp"
#include "clave.hpp"
#include "configuracion.hpp"
#include "entorno.hpp"
#include "lista_peers.hpp"
#include "net.hpp"
#include "parlox-logo.hpp"
#include "peer_guionizado.hpp"
#include "support.hpp"
#include "util.hpp"
#include "ventana_agenda.hpp"
#include "ventana_preferencias.hpp"

// ---- Helpers ----

static void Pulsar(GtkWidget *ventana, const char *boton)
{
    // The click runs its handlers before returning. The loop is turned afterwards so that work
    // they left for it is done by the time the caller checks.
    gtk_button_clicked(GTK_BUTTON(lookup_widget(ventana, boton)));
    Iterar_Bucle();
}

// Closes a window from its frame the way the toolkit does: a delete event through the main-loop
// dispatcher, which destroys the window unless a "delete_event" handler keeps it.
static void Cerrar_Por_Marco(GtkWidget *ventana)
{
    GdkEvent *evento = gdk_event_new(GDK_DELETE);
    // Freeing the event also drops a reference on its window. One is taken here for it to drop;
    // without it the window would lose a reference held by somebody else.
    evento->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(ventana)));
    evento->any.send_event = TRUE;
    gtk_main_do_event(evento);
    gdk_event_free(evento);
    Iterar_Bucle();
}

// Notes when a window is destroyed, so a closed window is told apart from a new one at the same
// address.
struct Vigia {
    // Borrowed, with no reference taken: once destruida is true this pointer must not be followed.
    GtkWidget *ventana;
    // Handler to take off again; it means something only while the window lives.
    gulong id;
    bool destruida = false;
    explicit Vigia(GtkWidget *v) : ventana(v)
    {
        // The swapped form passes this object as the handler's first argument, and the unary plus
        // turns the lambda into the plain function pointer G_CALLBACK needs. The signal keeps the
        // address of this object, so a Vigia must stay where it was built and not be copied.
        id = g_signal_connect_swapped(v, "destroy", G_CALLBACK(+[](Vigia *yo) { yo->destruida = true; }), this);
    }
    ~Vigia()
    {
        // A destroyed window has already dropped its handlers, so there is nothing to disconnect
        // and the pointer may be dead. A live one must lose the handler here, or its later
        // destruction would write into a Vigia that has gone out of scope.
        if (!destruida)
            g_signal_handler_disconnect(ventana, id);
    }
};

// Open message dialogs of one type and text.
static std::vector<GtkWidget *> Dialogos(GtkMessageType tipo, const std::string &texto)
{
    // Stays empty when nothing matches, so callers can check for absence as well as for an exact
    // number of notices.
    std::vector<GtkWidget *> encontrados;
    for (auto &[dialogo, suyo] : Dialogos_Abiertos()) {
        GtkMessageType suyo_tipo;
        g_object_get(dialogo, "message-type", &suyo_tipo, NULL);
        // The whole text has to match, not a part of it: a dialog with the right type and another
        // wording is left out.
        if (suyo_tipo == tipo && suyo == texto)
            encontrados.push_back(dialogo);
    }
    return encontrados;
}

// Counts toplevel windows by exact title, hidden ones included, since the toolkit lists a toplevel
// whether or not it is shown. A result of 0 after closing therefore means the window is gone, not
// just out of sight.
static int Ventanas_Con_Titulo(const char *titulo)
{
    int n = 0;
    GList *ventanas = gtk_window_list_toplevels();
    for (GList *l = ventanas; l != NULL; l = l->next) {
        // The title is NULL for a window that was given none, and strcmp must not see that.
        const char *suyo = gtk_window_get_title(GTK_WINDOW(l->data));
        n += (suyo && strcmp(suyo, titulo) == 0) ? 1 : 0;
    }
    // The list belongs to the caller but the windows in it do not, so just the list cells are
    // freed.
    g_list_free(ventanas);
    return n;
}

// Returns a copy, because the pointer the toolkit hands out belongs to the entry and is good only
// until its text changes.
static std::string Texto_Entrada(GtkWidget *ventana, const char *nombre)
{
    return gtk_entry_get_text(GTK_ENTRY(lookup_widget(ventana, nombre)));
}

// Replaces the whole content of the entry, so a test need not clear what the window put there.
static void Poner_Texto(GtkWidget *ventana, const char *nombre, const std::string &texto)
{
    gtk_entry_set_text(GTK_ENTRY(lookup_widget(ventana, nombre)), texto.c_str());
}

// Check buttons and radio buttons are both toggle buttons, so this one reader serves for the two.
static bool Activo(GtkWidget *ventana, const char *nombre)
{
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(lookup_widget(ventana, nombre)));
}

// The nick the program is running under. It is kept apart from the nombre field of the
// configuration, and several tests rely on the two being able to differ.
static std::string Nombre_En_Uso()
{
    char nombre[TAM_NOMBRE_USUARIO];
    Get_Nombre(nombre);
    return nombre;
}

// ---- Fixture: the main window once, the configuration and nick restored after each test ----

class Ventanas : public testing::Test {
protected:
    void SetUp() override
    {
        // Called for its effect: the main window must exist before a test looks up one of its
        // buttons or a dialog is attached to it.
        Ventana_Principal_Prueba();
        Iterar_Bucle();
        Cerrar_Dialogos();
        // Copied by value before the contact book is emptied two steps below, so the copy still
        // holds the earlier contacts.
        guardada = *Get_Config();
        nombre_guardado = Nombre_En_Uso();
        // A test starts with no contacts; those it needs it adds itself, which is why the expected
        // row numbers start at 0.
        Crear_Agenda(&Get_Config()->agenda);
        // The result is dropped on purpose: messages logged before the test must not be counted
        // against it when TearDown scans the log.
        Tomar_Log();
    }
    void TearDown() override
    {
        struct Abierta {
            int *estado;
            GtkWidget **ventana;
        };
        // A window's pointer is followed only while its flag is set, as it may be stale once the
        // window has closed. The flag is put to 0 by hand because destroying a window directly
        // sends no delete event, and a close handler that waits for one would not run.
        for (Abierta a : {Abierta{&estado_ventana_anhadir, &ventana_anhadir},
                          Abierta{&estado_ventana_agenda, &ventana_agenda},
                          Abierta{&estado_ventana_preferencias, &ventana_preferencias},
                          Abierta{&estado_ventana_acerca_de, &ventana_acerca_de}})
            if (*a.estado) {
                *a.estado = 0;
                gtk_widget_destroy(*a.ventana);
            }
        Cerrar_Dialogos();
        *Get_Config() = guardada;
        // Restoring the record does not change the nick in use, which is held elsewhere, so it is
        // set back separately.
        Set_Nombre(nombre_guardado.c_str());
        // A name a handler looks up and no builder registered shows here.
        for (const Mensaje_Log &m : Tomar_Log())
            EXPECT_EQ(m.texto.find("Widget not found"), std::string::npos) << m.texto;
    }

    // The whole record, contact book included, since the book is a member of it.
    Configuracion guardada;
    // The running nick, which the record alone could not give back.
    std::string nombre_guardado;
};

// ---- Builders: registry, tree, packing ----

struct Fila_Arbol {
    // Name under which the builder registers the widget and lookup_widget finds it.
    const char *nombre;
    // A getter and not a type value, because type numbers are handed out at run time. The test
    // calls it when it compares.
    GType (*tipo)();
    const char *padre;  // registry name of the parent; the window's own name for its child
    int expand, fill, padding;  // packing in a box; -1 when the parent is no box
};

// What one builder must produce: properties of the window itself, then one row for each registered
// widget below it. The window has no row of its own, and the test leaves it out when it looks for
// widgets without one.
struct Ventana_Esperada {
    // Gives a new window, not yet shown, on each call; the caller destroys it.
    GtkWidget *(*crear)();
    const char *nombre;
    const char *titulo;
    bool redimensionable;
    int alto_pedido;  // size request height, -1 unset
    std::vector<Fila_Arbol> arbol;
};

// Built on the first call and shared from then on. The row {"label16", gtk_label_get_type,
// "vbox9", 0, 0, 10} reads: a label packed in vbox9 with no expand, no fill and 10 pixels of
// padding. Rows with -1 hang from a table, button, alignment, frame, notebook or similar parent,
// which has no box packing to compare. A widget added to a builder needs a row here or the tree
// test fails.
static const std::vector<Ventana_Esperada> &Ventanas_Esperadas()
{
    static const std::vector<Ventana_Esperada> ventanas = {
        {create_ventana_agenda, "ventana_agenda", "Agenda", true, 350,
         {
             {"vbox9", gtk_vbox_get_type, "ventana_agenda", -1, -1, -1},
             {"label16", gtk_label_get_type, "vbox9", 0, 0, 10},
             {"vbox11", gtk_vbox_get_type, "vbox9", 1, 1, 0},
             {"hbox20", gtk_hbox_get_type, "vbox11", 0, 0, 0},
             {"hseparator9", gtk_hseparator_get_type, "hbox20", 1, 1, 0},
             {"boton_anhadir_contacto", gtk_button_get_type, "hbox20", 0, 0, 0},
             {"alignment9", gtk_alignment_get_type, "boton_anhadir_contacto", -1, -1, -1},
             {"hbox13", gtk_hbox_get_type, "alignment9", -1, -1, -1},
             {"image12", gtk_image_get_type, "hbox13", 0, 0, 0},
             {"label19", gtk_label_get_type, "hbox13", 0, 0, 0},
             {"boton_eliminar_contacto", gtk_button_get_type, "hbox20", 0, 0, 0},
             {"alignment14", gtk_alignment_get_type, "boton_eliminar_contacto", -1, -1, -1},
             {"hbox21", gtk_hbox_get_type, "alignment14", -1, -1, -1},
             {"image17", gtk_image_get_type, "hbox21", 0, 0, 0},
             {"label24", gtk_label_get_type, "hbox21", 0, 0, 0},
             {"scrolledwindow2", gtk_scrolled_window_get_type, "vbox11", 1, 1, 0},
             {"lista_agenda", gtk_tree_view_get_type, "scrolledwindow2", -1, -1, -1},
             {"hbox10", gtk_hbox_get_type, "vbox9", 0, 0, 0},
             {"hseparator5", gtk_hseparator_get_type, "hbox10", 1, 1, 0},
             {"boton_conectar", gtk_button_get_type, "hbox10", 0, 0, 0},
             {"alignment8", gtk_alignment_get_type, "boton_conectar", -1, -1, -1},
             {"hbox12", gtk_hbox_get_type, "alignment8", -1, -1, -1},
             {"image11", gtk_image_get_type, "hbox12", 0, 0, 0},
             {"label18", gtk_label_get_type, "hbox12", 0, 0, 0},
             {"boton_cancelar_agenda", gtk_button_get_type, "hbox10", 0, 0, 0},
             {"alignment7", gtk_alignment_get_type, "boton_cancelar_agenda", -1, -1, -1},
             {"hbox11", gtk_hbox_get_type, "alignment7", -1, -1, -1},
             {"image10", gtk_image_get_type, "hbox11", 0, 0, 0},
             {"label17", gtk_label_get_type, "hbox11", 0, 0, 0},
         }},
        {create_ventana_anhadir, "ventana_anhadir", "Añadir Peer", false, -1,
         {
             {"vbox3", gtk_vbox_get_type, "ventana_anhadir", -1, -1, -1},
             {"label5", gtk_label_get_type, "vbox3", 0, 0, 0},
             {"table2", gtk_table_get_type, "vbox3", 1, 1, 0},
             {"label3", gtk_label_get_type, "table2", -1, -1, -1},
             {"label4", gtk_label_get_type, "table2", -1, -1, -1},
             {"Texto_IP", gtk_entry_get_type, "table2", -1, -1, -1},
             {"Texto_nombre", gtk_entry_get_type, "table2", -1, -1, -1},
             {"hbox3", gtk_hbox_get_type, "vbox3", 1, 1, 0},
             {"hseparator1", gtk_hseparator_get_type, "hbox3", 1, 1, 0},
             {"Boton_cancelar", gtk_button_get_type, "hbox3", 0, 0, 6},
             {"alignment3", gtk_alignment_get_type, "Boton_cancelar", -1, -1, -1},
             {"hbox4", gtk_hbox_get_type, "alignment3", -1, -1, -1},
             {"image3", gtk_image_get_type, "hbox4", 0, 0, 0},
             {"label6", gtk_label_get_type, "hbox4", 0, 0, 0},
             {"Boton_aceptar", gtk_button_get_type, "hbox3", 0, 0, 0},
             {"alignment4", gtk_alignment_get_type, "Boton_aceptar", -1, -1, -1},
             {"hbox5", gtk_hbox_get_type, "alignment4", -1, -1, -1},
             {"image4", gtk_image_get_type, "hbox5", 0, 0, 0},
             {"label7", gtk_label_get_type, "hbox5", 0, 0, 0},
         }},
        {create_ventana_preferencias, "ventana_preferencias", "Preferencias", false, -1,
         {
             {"vbox8", gtk_vbox_get_type, "ventana_preferencias", -1, -1, -1},
             {"label15", gtk_label_get_type, "vbox8", 0, 0, 10},
             {"frame1", gtk_frame_get_type, "vbox8", 0, 0, 0},
             {"label12", gtk_label_get_type, "frame1", -1, -1, -1},
             {"table3", gtk_table_get_type, "frame1", -1, -1, -1},
             {"label14", gtk_label_get_type, "table3", -1, -1, -1},
             {"Usar_hostname", gtk_radio_button_get_type, "table3", -1, -1, -1},
             {"vbox10", gtk_vbox_get_type, "table3", -1, -1, -1},
             {"usar_npersonal", gtk_radio_button_get_type, "vbox10", 0, 0, 0},
             {"hbox19", gtk_hbox_get_type, "vbox10", 1, 1, 0},
             {"hseparator8", gtk_hseparator_get_type, "hbox19", 1, 1, 24},
             {"Texto_nombre", gtk_entry_get_type, "hbox19", 1, 1, 0},
             {"label26", gtk_label_get_type, "table3", -1, -1, -1},
             {"hbox22", gtk_hbox_get_type, "table3", -1, -1, -1},
             {"Texto_timeout_in", gtk_entry_get_type, "hbox22", 0, 0, 0},
             {"label27", gtk_label_get_type, "hbox22", 0, 0, 0},
             {"label28", gtk_label_get_type, "table3", -1, -1, -1},
             {"hbox23", gtk_hbox_get_type, "table3", -1, -1, -1},
             {"Texto_timeout_out", gtk_entry_get_type, "hbox23", 0, 0, 0},
             {"label29", gtk_label_get_type, "hbox23", 0, 0, 0},
             {"secciones", gtk_notebook_get_type, "vbox8", 0, 0, 0},
             {"tabla_red", gtk_table_get_type, "secciones", -1, -1, -1},
             {"etiqueta_red", gtk_label_get_type, "secciones", -1, -1, -1},
             {"Descubrir_red", gtk_check_button_get_type, "tabla_red", -1, -1, -1},
             {"label30", gtk_label_get_type, "Descubrir_red", -1, -1, -1},
             {"Unirse_red", gtk_check_button_get_type, "tabla_red", -1, -1, -1},
             {"label31", gtk_label_get_type, "Unirse_red", -1, -1, -1},
             {"tabla_privacidad", gtk_table_get_type, "secciones", -1, -1, -1},
             {"etiqueta_privacidad", gtk_label_get_type, "secciones", -1, -1, -1},
             {"label32", gtk_label_get_type, "tabla_privacidad", -1, -1, -1},
             {"hbox24", gtk_hbox_get_type, "tabla_privacidad", -1, -1, -1},
             {"Texto_clave", gtk_entry_get_type, "hbox24", 0, 0, 0},
             {"boton_generar_clave", gtk_button_get_type, "hbox24", 0, 0, 0},
             {"label33", gtk_label_get_type, "boton_generar_clave", -1, -1, -1},
             {"Mostrar_clave", gtk_check_button_get_type, "tabla_privacidad", -1, -1, -1},
             {"label34", gtk_label_get_type, "Mostrar_clave", -1, -1, -1},
             {"label35", gtk_label_get_type, "tabla_privacidad", -1, -1, -1},
             {"Solo_cifradas", gtk_check_button_get_type, "tabla_privacidad", -1, -1, -1},
             {"label36", gtk_label_get_type, "Solo_cifradas", -1, -1, -1},
             {"tabla_historial", gtk_table_get_type, "secciones", -1, -1, -1},
             {"etiqueta_historial", gtk_label_get_type, "secciones", -1, -1, -1},
             {"Guardar_conversacion", gtk_check_button_get_type, "tabla_historial", -1, -1, -1},
             {"label37", gtk_label_get_type, "Guardar_conversacion", -1, -1, -1},
             {"hbox25", gtk_hbox_get_type, "tabla_historial", -1, -1, -1},
             {"boton_borrar_historial", gtk_button_get_type, "hbox25", 0, 0, 0},
             {"label38", gtk_label_get_type, "boton_borrar_historial", -1, -1, -1},
             {"tabla_archivos", gtk_table_get_type, "secciones", -1, -1, -1},
             {"etiqueta_archivos", gtk_label_get_type, "secciones", -1, -1, -1},
             {"label_descargas", gtk_label_get_type, "tabla_archivos", -1, -1, -1},
             {"caja_descargas", gtk_hbox_get_type, "tabla_archivos", -1, -1, -1},
             {"Texto_descargas", gtk_entry_get_type, "caja_descargas", 0, 0, 0},
             {"boton_elegir_descargas", gtk_button_get_type, "caja_descargas", 0, 0, 0},
             {"label_elegir", gtk_label_get_type, "boton_elegir_descargas", -1, -1, -1},
             {"label_descargas_defecto", gtk_label_get_type, "tabla_archivos", -1, -1, -1},
             {"label_aceptar_archivos", gtk_label_get_type, "tabla_archivos", -1, -1, -1},
             {"caja_aceptar_archivos", gtk_hbox_get_type, "tabla_archivos", -1, -1, -1},
             {"Archivos_todos", gtk_radio_button_get_type, "caja_aceptar_archivos", 0, 0, 0},
             {"Archivos_nadie", gtk_radio_button_get_type, "caja_aceptar_archivos", 0, 0, 0},
             {"hbox14", gtk_hbox_get_type, "vbox8", 0, 0, 0},
             {"hseparator4", gtk_hseparator_get_type, "hbox14", 1, 1, 0},
             {"boton_aceptar_preferencias", gtk_button_get_type, "hbox14", 0, 0, 0},
             {"alignment12", gtk_alignment_get_type, "boton_aceptar_preferencias", -1, -1, -1},
             {"hbox17", gtk_hbox_get_type, "alignment12", -1, -1, -1},
             {"image15", gtk_image_get_type, "hbox17", 0, 0, 0},
             {"label22", gtk_label_get_type, "hbox17", 0, 0, 0},
             {"boton_cerrar_preferencias", gtk_button_get_type, "hbox14", 0, 0, 0},
             {"alignment13", gtk_alignment_get_type, "boton_cerrar_preferencias", -1, -1, -1},
             {"hbox18", gtk_hbox_get_type, "alignment13", -1, -1, -1},
             {"image16", gtk_image_get_type, "hbox18", 0, 0, 0},
             {"label23", gtk_label_get_type, "hbox18", 0, 0, 0},
         }},
        {create_Acerca_de, "Acerca_de", "Acerca de Parlox", false, -1,
         {
             {"vbox5", gtk_vbox_get_type, "Acerca_de", -1, -1, -1},
             {"vbox6", gtk_vbox_get_type, "vbox5", 1, 0, 0},
             {"image7", gtk_image_get_type, "vbox6", 1, 1, 0},
             {"vbox13", gtk_vbox_get_type, "vbox6", 1, 1, 0},
             {"label9", gtk_label_get_type, "vbox13", 0, 0, 0},
             {"label25", gtk_label_get_type, "vbox13", 0, 0, 0},
             {"hbox6", gtk_hbox_get_type, "vbox5", 0, 1, 0},
             {"hseparator2", gtk_hseparator_get_type, "hbox6", 1, 1, 0},
             {"boton_aceptar_acerca_de", gtk_button_get_type, "hbox6", 0, 0, 0},
             {"alignment5", gtk_alignment_get_type, "boton_aceptar_acerca_de", -1, -1, -1},
             {"hbox7", gtk_hbox_get_type, "alignment5", -1, -1, -1},
             {"image8", gtk_image_get_type, "hbox7", 0, 0, 0},
             {"label10", gtk_label_get_type, "hbox7", 0, 0, 0},
             {"hseparator3", gtk_hseparator_get_type, "hbox6", 1, 1, 0},
         }},
    };
    return ventanas;
}

// Adds the widget itself first and then goes down through its children, depth first. Children that
// a container treats as internal are not visited, because gtk_container_foreach passes over them.
// The vector travels through the callback's untyped argument, so the lambda captures nothing and
// can convert to a C function pointer.
static void Reunir_Descendientes(GtkWidget *widget, std::vector<GtkWidget *> *todos)
{
    todos->push_back(widget);
    if (GTK_IS_CONTAINER(widget))
        gtk_container_foreach(
            GTK_CONTAINER(widget),
            [](GtkWidget *hijo, gpointer datos) { Reunir_Descendientes(hijo, (std::vector<GtkWidget *> *)datos); },
            todos);
}

// Compares in both directions: each expected row must be found as a widget with the right type,
// parent and packing, and then each widget reached from the window must have had a row. The first
// direction catches a missing or moved widget, the second an added one that nobody registered.
TEST_F(Ventanas, EachBuilderRegistersItsWholeTreeWithTheRightParentsAndPacking)
{
    for (const Ventana_Esperada &esperada : Ventanas_Esperadas()) {
        SCOPED_TRACE(esperada.nombre);
        GtkWidget *ventana = esperada.crear();
        EXPECT_FALSE(gtk_widget_get_visible(ventana)) << "a builder returns its window unshown";
        // The window is registered under its own name in its own data. That is what lets a row
        // name the window as its parent and be looked up like the rest.
        EXPECT_EQ(g_object_get_data(G_OBJECT(ventana), esperada.nombre), ventana);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(ventana)), esperada.titulo);
        EXPECT_EQ(gtk_window_get_resizable(GTK_WINDOW(ventana)), esperada.redimensionable);
        GtkWindowPosition posicion;
        g_object_get(ventana, "window-position", &posicion, NULL);
        EXPECT_EQ(posicion, GTK_WIN_POS_CENTER);
        int ancho, alto;
        // A value of -1 in either direction means that no size was requested.
        gtk_widget_get_size_request(ventana, &ancho, &alto);
        EXPECT_EQ(ancho, -1);
        EXPECT_EQ(alto, esperada.alto_pedido);

        // A set, so that two names leading to the same widget leave it smaller than the table and
        // the size check below shows it.
        std::set<GtkWidget *> registrados;
        for (const Fila_Arbol &fila : esperada.arbol) {
            SCOPED_TRACE(fila.nombre);
            GtkWidget *widget = lookup_widget(ventana, fila.nombre);
            // Fatal, because the widget is used straight away in the checks that follow.
            ASSERT_NE(widget, nullptr);
            registrados.insert(widget);
            // Compares the exact type instead of asking for a kind: a radio button is also a check
            // button, and must not pass for one here.
            EXPECT_EQ(G_OBJECT_TYPE(widget), fila.tipo());
            // This reads the widget's own flag, which is set even though the window around it has
            // not been shown.
            EXPECT_TRUE(gtk_widget_get_visible(widget)) << "every child is shown by its builder";
            GtkWidget *padre = gtk_widget_get_parent(widget);
            EXPECT_EQ(padre, lookup_widget(ventana, fila.padre));
            // Rows marked -1 have no box packing, and asking a parent that is not a box for it
            // would be an error.
            if (fila.expand >= 0) {
                ASSERT_TRUE(GTK_IS_BOX(padre));
                gboolean expand, fill;
                guint padding;
                GtkPackType tipo_empaque;
                gtk_box_query_child_packing(GTK_BOX(padre), widget, &expand, &fill, &padding, &tipo_empaque);
                EXPECT_EQ(expand, fila.expand);
                EXPECT_EQ(fill, fila.fill);
                // The toolkit gives the padding as unsigned and the table holds it signed, to have
                // room for -1, hence the cast.
                EXPECT_EQ((int)padding, fila.padding);
                EXPECT_EQ(tipo_empaque, GTK_PACK_START);
            } else {
                // Keeps the table honest: a widget that really sits in a box cannot be marked -1
                // to escape the packing checks.
                EXPECT_FALSE(GTK_IS_BOX(padre));
            }
        }
        EXPECT_EQ(registrados.size(), esperada.arbol.size()) << "two names share a widget";

        // Nothing in the window escapes the registry but the labels the toolkit puts in radio buttons.
        std::vector<GtkWidget *> todos;
        Reunir_Descendientes(ventana, &todos);
        for (GtkWidget *widget : todos) {
            // The window has no row, and a radio button makes the label for its own text, which
            // the builder has no chance to register.
            if (widget != ventana && !GTK_IS_RADIO_BUTTON(gtk_widget_get_parent(widget))) {
                EXPECT_TRUE(registrados.count(widget)) << "unregistered " << G_OBJECT_TYPE_NAME(widget);
            }
        }
        gtk_widget_destroy(ventana);
    }
}

// Checks where widgets sit in their tables, which the tree test leaves out because table cells are
// not box packing.
TEST_F(Ventanas, TableCellsAreAttachedAsDesigned)
{
    struct Celda {
        GtkWidget *(*crear)();
        const char *nombre;
        // Left column and top row. Each widget listed takes a single cell, so the right and bottom
        // edges are worked out as one more.
        guint izquierda, arriba;
        GtkAttachOptions opciones_x, opciones_y;
        guint relleno_x, relleno_y;
    };
    // The flags come from a C enumeration, so an OR of two of them is an integer in C++ and has to
    // be cast back. NADA stands for no option at all: the cell neither grows nor fills in that
    // direction.
    const GtkAttachOptions NADA = (GtkAttachOptions)0, EF = (GtkAttachOptions)(GTK_EXPAND | GTK_FILL),
                           SF = (GtkAttachOptions)(GTK_SHRINK | GTK_FILL);
    const Celda celdas[] = {
        {create_ventana_anhadir, "label3", 0, 0, GTK_FILL, NADA, 0, 0},
        {create_ventana_anhadir, "label4", 0, 1, GTK_FILL, NADA, 0, 0},
        {create_ventana_anhadir, "Texto_IP", 1, 0, EF, NADA, 0, 0},
        {create_ventana_anhadir, "Texto_nombre", 1, 1, EF, NADA, 0, 0},
        {create_ventana_preferencias, "label14", 0, 0, GTK_FILL, NADA, 5, 5},
        {create_ventana_preferencias, "Usar_hostname", 1, 1, GTK_FILL, NADA, 0, 0},
        {create_ventana_preferencias, "vbox10", 1, 2, GTK_FILL, EF, 0, 0},
        {create_ventana_preferencias, "label26", 0, 3, GTK_FILL, NADA, 0, 0},
        {create_ventana_preferencias, "hbox22", 1, 3, SF, GTK_FILL, 0, 0},
        {create_ventana_preferencias, "label28", 0, 4, GTK_FILL, NADA, 0, 0},
        {create_ventana_preferencias, "hbox23", 1, 4, GTK_FILL, GTK_FILL, 0, 0},
        {create_ventana_preferencias, "Descubrir_red", 1, 0, GTK_FILL, NADA, 0, 0},
        {create_ventana_preferencias, "Unirse_red", 1, 1, GTK_FILL, NADA, 0, 0},
        {create_ventana_preferencias, "label32", 0, 0, GTK_FILL, NADA, 0, 5},
        {create_ventana_preferencias, "hbox24", 1, 0, GTK_FILL, GTK_FILL, 0, 5},
        {create_ventana_preferencias, "Mostrar_clave", 1, 1, GTK_FILL, NADA, 0, 0},
        {create_ventana_preferencias, "label35", 1, 2, GTK_FILL, NADA, 0, 0},
        {create_ventana_preferencias, "Solo_cifradas", 1, 3, GTK_FILL, NADA, 0, 0},
        {create_ventana_preferencias, "Guardar_conversacion", 1, 0, GTK_FILL, NADA, 0, 0},
        {create_ventana_preferencias, "hbox25", 1, 1, GTK_FILL, GTK_FILL, 0, 0},
        {create_ventana_preferencias, "label_descargas", 0, 0, GTK_FILL, NADA, 0, 5},
        {create_ventana_preferencias, "caja_descargas", 1, 0, GTK_FILL, GTK_FILL, 0, 5},
        {create_ventana_preferencias, "label_descargas_defecto", 1, 1, GTK_FILL, NADA, 0, 0},
        {create_ventana_preferencias, "label_aceptar_archivos", 0, 2, GTK_FILL, NADA, 0, 5},
        {create_ventana_preferencias, "caja_aceptar_archivos", 1, 2, GTK_FILL, GTK_FILL, 0, 5},
    };
    for (const Celda &c : celdas) {
        SCOPED_TRACE(c.nombre);
        // A new window for each cell keeps the rows independent, at the cost of building the same
        // window many times.
        GtkWidget *ventana = c.crear();
        GtkWidget *widget = lookup_widget(ventana, c.nombre);
        guint izquierda, derecha, arriba, abajo, relleno_x, relleno_y;
        GtkAttachOptions opciones_x, opciones_y;
        // Position, options and padding are properties of the link between table and child, so
        // they are asked of the parent and not of the widget. The list of names ends with NULL.
        gtk_container_child_get(GTK_CONTAINER(gtk_widget_get_parent(widget)), widget, "left-attach", &izquierda,
                                "right-attach", &derecha, "top-attach", &arriba, "bottom-attach", &abajo,
                                "x-options", &opciones_x, "y-options", &opciones_y, "x-padding", &relleno_x,
                                "y-padding", &relleno_y, NULL);
        EXPECT_EQ(izquierda, c.izquierda);
        // For label4 of the add window, column 0 and row 1, the edges read must be left 0, right
        // 1, top 1 and bottom 2.
        EXPECT_EQ(derecha, c.izquierda + 1);
        EXPECT_EQ(arriba, c.arriba);
        EXPECT_EQ(abajo, c.arriba + 1);
        EXPECT_EQ(opciones_x, c.opciones_x);
        EXPECT_EQ(opciones_y, c.opciones_y);
        EXPECT_EQ(relleno_x, c.relleno_x);
        EXPECT_EQ(relleno_y, c.relleno_y);
        gtk_widget_destroy(ventana);
    }
}

// Two tables are walked in turn: label texts with their markup, then the icon and text that make
// up each button's face.
TEST_F(Ventanas, TextsAndButtonFacesReadAsDesigned)
{
    struct Texto {
        GtkWidget *(*crear)();
        const char *nombre;
        const char *texto;  // as given to the label, markup included
        // Whether the label reads its text as markup. With false, tags would be shown to the user
        // as they are.
        bool marcado;
    };
    const Texto textos[] = {
        {create_ventana_agenda, "label16", "<b>Agenda</b>", true},
        {create_ventana_anhadir, "label5", "<b><i>Añadir nuevo Peer</i></b>", true},
        {create_ventana_anhadir, "label3", "<b>IP:</b>", true},
        {create_ventana_anhadir, "label4", "<b>Nick:</b>", true},
        {create_ventana_preferencias, "label15", "<b>PREFERENCIAS</b>", true},
        {create_ventana_preferencias, "label12", "General", false},
        {create_ventana_preferencias, "label14", "Nombre de red:", false},
        {create_ventana_preferencias, "label26", "Timeout de \nconexiones entrantes:", false},
        {create_ventana_preferencias, "label28", "Timeout de\nconexiones salientes:", false},
        {create_ventana_preferencias, "label27", "ms", false},
        {create_ventana_preferencias, "label29", "ms", false},
        {create_ventana_preferencias, "label30", "Encontrar a los demás en la red", false},
        {create_ventana_preferencias, "label32", "Clave del grupo:", false},
        {create_ventana_preferencias, "label33", "Generar", false},
        {create_ventana_preferencias, "label34", "Mostrar la clave", false},
        {create_ventana_preferencias, "label35", "Con la clave de fábrica, cualquiera que use Parlox puede unirse.", false},
        {create_ventana_preferencias, "label36", "Solo conexiones cifradas", false},
        {create_ventana_preferencias, "etiqueta_red", "Red", false},
        {create_ventana_preferencias, "etiqueta_privacidad", "Privacidad", false},
        {create_ventana_preferencias, "etiqueta_historial", "Historial", false},
        {create_ventana_preferencias, "etiqueta_archivos", "Archivos", false},
        {create_ventana_preferencias, "label_descargas", "Carpeta de descargas:", false},
        {create_ventana_preferencias, "label_elegir", "Elegir…", false},
        {create_ventana_preferencias, "label_aceptar_archivos", "Aceptar archivos de:", false},
        {create_Acerca_de, "label25", "Versión 1.0.1", false},
    };
    for (const Texto &t : textos) {
        SCOPED_TRACE(t.nombre);
        GtkWidget *ventana = t.crear();
        GtkLabel *etiqueta = GTK_LABEL(lookup_widget(ventana, t.nombre));
        // Reads the source text, tags included. The plain-text getter would return "Agenda" for
        // "<b>Agenda</b>" and lose the difference being tested.
        EXPECT_STREQ(gtk_label_get_label(etiqueta), t.texto);
        EXPECT_EQ(gtk_label_get_use_markup(etiqueta), t.marcado);
        gtk_widget_destroy(ventana);
    }

    struct Cara {
        GtkWidget *(*crear)();
        // Registry name and stock icon of the image, then registry name and text of the label
        // beside it.
        const char *imagen, *stock, *etiqueta, *texto;
    };
    const Cara caras[] = {
        {create_ventana_agenda, "image12", "gtk-add", "label19", "Añadir"},
        {create_ventana_agenda, "image17", "gtk-delete", "label24", "Eliminar"},
        {create_ventana_agenda, "image11", "gtk-network", "label18", "Conectar"},
        {create_ventana_agenda, "image10", "gtk-cancel", "label17", "Cancelar"},
        {create_ventana_anhadir, "image3", "gtk-cancel", "label6", "Cancelar"},
        {create_ventana_anhadir, "image4", "gtk-add", "label7", "Aceptar"},
        {create_ventana_preferencias, "image15", "gtk-yes", "label22", "Aceptar"},
        {create_ventana_preferencias, "image16", "gtk-close", "label23", "Cerrar"},
        {create_Acerca_de, "image8", "gtk-yes", "label10", "Aceptar"},
    };
    for (const Cara &c : caras) {
        SCOPED_TRACE(c.etiqueta);
        GtkWidget *ventana = c.crear();
        gchar *stock = NULL;
        GtkIconSize tam;
        // The name returned still belongs to the image, so it is not freed here.
        gtk_image_get_stock(GTK_IMAGE(lookup_widget(ventana, c.imagen)), &stock, &tam);
        EXPECT_STREQ(stock, c.stock);
        EXPECT_EQ(tam, GTK_ICON_SIZE_BUTTON);
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(lookup_widget(ventana, c.etiqueta))), c.texto);
        // Two steps up from the image: its parent is the horizontal box that also holds the label,
        // and the parent of that is the alignment inside the button.
        GtkAlignment *alineacion = GTK_ALIGNMENT(gtk_widget_get_parent(gtk_widget_get_parent(
            lookup_widget(ventana, c.imagen))));
        gfloat x, y, escala_x, escala_y;
        g_object_get(alineacion, "xalign", &x, "yalign", &y, "xscale", &escala_x, "yscale", &escala_y, NULL);
        // Centred both ways (0.5) and not stretched (0), so icon and text keep together in the
        // middle of a wide button. Both numbers are exact in a float, so comparing for equality is
        // sound.
        EXPECT_EQ(std::make_tuple(x, y, escala_x, escala_y), std::make_tuple(0.5f, 0.5f, 0.0f, 0.0f));
        gtk_widget_destroy(ventana);
    }
}

// ---- One instance of each window ----

struct Ciclo {
    // Title used to count the windows of this kind that exist.
    const char *titulo;
    // Opens the window as the user does, by pressing the button that leads to it.
    void (*abrir)();
    // Flag and pointer are held by address because both globals change with each opening; copies
    // taken when the table is built would go out of date.
    int *estado;
    GtkWidget **ventana;
    std::vector<const char *> cierres;  // buttons that close it; "marco" is the frame's close
};

// Despite its name, this button of the main window opens the contact book. The window for adding a
// contact is reached from there.
static void Abrir_Agenda() { gtk_button_clicked(GTK_BUTTON(Widget_Principal("Boton_anhadir_peer"))); }

// The add window has its button inside the contact book, so the book is opened first if it is
// closed, and it is left open afterwards.
static void Abrir_Anhadir()
{
    if (!estado_ventana_agenda)
        Abrir_Agenda();
    // Uses ventana_agenda straight after the click above, without turning the loop: the opener
    // must have set the pointer by the time it returns.
    gtk_button_clicked(GTK_BUTTON(lookup_widget(ventana_agenda, "boton_anhadir_contacto")));
}

static void Abrir_Preferencias() { gtk_button_clicked(GTK_BUTTON(Widget_Principal("boton_preferencias"))); }

static void Abrir_Acerca_De() { gtk_button_clicked(GTK_BUTTON(Widget_Principal("boton_acerca_de"))); }

// The four windows under test, with the ways to close each. "marco" names no widget; the test
// turns it into a delete event on the frame. Accepting the add window with empty entries is a way
// of closing too, since empty texts are taken as a contact.
static const std::vector<Ciclo> &Ciclos()
{
    static const std::vector<Ciclo> ciclos = {
        {"Agenda", Abrir_Agenda, &estado_ventana_agenda, &ventana_agenda, {"boton_cancelar_agenda", "marco"}},
        {"Añadir Peer", Abrir_Anhadir, &estado_ventana_anhadir, &ventana_anhadir,
         {"Boton_cancelar", "Boton_aceptar", "marco"}},
        {"Preferencias", Abrir_Preferencias, &estado_ventana_preferencias, &ventana_preferencias,
         {"boton_cerrar_preferencias", "boton_aceptar_preferencias", "marco"}},
        {"Acerca de Parlox", Abrir_Acerca_De, &estado_ventana_acerca_de, &ventana_acerca_de,
         {"boton_aceptar_acerca_de", "marco"}},
    };
    return ciclos;
}

// Windows are left open from one round to the next and TearDown destroys them. When the turn of
// "Añadir Peer" comes, the contact book is still open from the first round, so its opener goes
// straight to the add button.
TEST_F(Ventanas, OpenerPressedTwicePresentsTheSameWindow)
{
    for (const Ciclo &c : Ciclos()) {
        SCOPED_TRACE(c.titulo);
        c.abrir();
        Iterar_Bucle();
        ASSERT_EQ(*c.estado, 1);
        GtkWidget *primera = *c.ventana;
        // Equal pointers alone would not prove it is the same window, since a new one could be
        // built at the address of the old. The watcher shows that the first was not destroyed in
        // between.
        Vigia vigia(primera);
        EXPECT_TRUE(gtk_widget_get_visible(primera));
        c.abrir();
        Iterar_Bucle();
        EXPECT_EQ(*c.ventana, primera);
        EXPECT_FALSE(vigia.destruida);
        // Guards against a second window that was built but not stored in the global pointer.
        EXPECT_EQ(Ventanas_Con_Titulo(c.titulo), 1);
    }
}

// For each way of closing: open, close, check that nothing is left, then open again. The second
// opening is what shows a flag left at 1 or a pointer to a dead window, either of which would stop
// the user from getting the window back.
TEST_F(Ventanas, EveryWayOfClosingClearsTheFlagAndTheNextOpeningBuildsAFreshWindow)
{
    for (const Ciclo &c : Ciclos())
        for (const char *cierre : c.cierres) {
            SCOPED_TRACE(std::string(c.titulo) + " / " + cierre);
            c.abrir();
            Iterar_Bucle();
            ASSERT_EQ(*c.estado, 1);
            Vigia vieja(*c.ventana);
            // Compares contents, because the entries are plain C strings.
            if (strcmp(cierre, "marco") == 0)
                Cerrar_Por_Marco(*c.ventana);
            else
                Pulsar(*c.ventana, cierre);
            EXPECT_EQ(*c.estado, 0);
            // The flag alone could be cleared over a window that was merely hidden, so its
            // destruction is checked apart.
            EXPECT_TRUE(vieja.destruida);
            EXPECT_EQ(Ventanas_Con_Titulo(c.titulo), 0);

            c.abrir();
            Iterar_Bucle();
            ASSERT_EQ(*c.estado, 1);
            Vigia nueva(*c.ventana);
            EXPECT_TRUE(gtk_widget_get_visible(*c.ventana));
            EXPECT_EQ(Ventanas_Con_Titulo(c.titulo), 1);
            // Clears up for the next round without using the way of closing under test. A direct
            // destroy sends no delete event, so the flag is put to 0 by hand, or the next opener
            // would try to present a window that no longer exists.
            gtk_widget_destroy(*c.ventana);
            *c.estado = 0;
            EXPECT_TRUE(nueva.destruida);
        }
}

// The preferences window is destroyed with no button press and no delete event, and the flag must
// still drop to 0. The loop is not turned either, so the clearing has to happen during the
// destruction itself.
TEST_F(Ventanas, PreferencesFlagIsClearedByAnyDestruction)
{
    Abrir_Preferencias();
    Iterar_Bucle();
    ASSERT_EQ(estado_ventana_preferencias, 1);
    gtk_widget_destroy(ventana_preferencias);
    EXPECT_EQ(estado_ventana_preferencias, 0);
}

// ---- Contact book ----

struct Fila_Lista {
    // Position of the contact in the book, or of the peer in its table, as held in the first
    // column of the model.
    int indice;
    std::string ip, nombre;
    // Needed by the assertions that compare whole lists, which compare row by row and in order.
    bool operator==(const Fila_Lista &o) const
    {
        return indice == o.indice && ip == o.ip && nombre == o.nombre;
    }
};

static void PrintTo(const Fila_Lista &f, std::ostream *os) { *os << f.indice << ":" << f.nombre << "(" << f.ip << ")"; }

// Reads what the contact book shows, from the model behind the list. The contact book must be
// open, as the list is looked up inside it.
static std::vector<Fila_Lista> Filas_Agenda()
{
    std::vector<Fila_Lista> filas;
    GtkTreeModel *modelo = gtk_tree_view_get_model(GTK_TREE_VIEW(lookup_widget(ventana_agenda, "lista_agenda")));
    GtkTreeIter iter;
    // A view that has no model yet gives an empty result instead of a failed lookup.
    for (gboolean hay = modelo && gtk_tree_model_get_iter_first(modelo, &iter); hay;
         hay = gtk_tree_model_iter_next(modelo, &iter)) {
        int indice;
        gchar *ip, *nombre;
        // Model columns are index, address and nick, in that order, and -1 ends the list. The two
        // strings are copies made for the caller, freed below once the row has its own.
        gtk_tree_model_get(modelo, &iter, 0, &indice, 1, &ip, 2, &nombre, -1);
        filas.push_back({indice, ip, nombre});
        g_free(ip);
        g_free(nombre);
    }
    return filas;
}

// Selects a row by its position, counted from 0, in place of a mouse click. The contact book must
// be open and hold that row.
static void Seleccionar_Fila(int fila)
{
    GtkTreeView *vista = GTK_TREE_VIEW(lookup_widget(ventana_agenda, "lista_agenda"));
    // A path of one step, as the list has no nested rows; -1 ends the indices.
    GtkTreePath *camino = gtk_tree_path_new_from_indices(fila, -1);
    gtk_tree_selection_select_path(gtk_tree_view_get_selection(vista), camino);
    gtk_tree_path_free(camino);
}

// Adds a contact the way a user does, through both windows. On return the add window has been
// closed by its accept button and ventana_anhadir must not be used.
static void Anhadir_Por_Ventana(const std::string &ip, const std::string &nombre)
{
    Abrir_Anhadir();
    Iterar_Bucle();
    Poner_Texto(ventana_anhadir, "Texto_IP", ip);
    Poner_Texto(ventana_anhadir, "Texto_nombre", nombre);
    Pulsar(ventana_anhadir, "Boton_aceptar");
}

// The contacts are in the record before the window opens, so this covers the filling done on
// opening; the tests that add through the window cover the later updates.
TEST_F(Ventanas, ContactBookListsTheBookInOrderWithTwoViewColumns)
{
    Agenda *agenda = &Get_Config()->agenda;
    Anhadir_Contacto(agenda, "ana", "10.0.0.1");
    Anhadir_Contacto(agenda, "beto", "10.0.0.2");
    Abrir_Agenda();
    Iterar_Bucle();
    EXPECT_EQ(Filas_Agenda(), (std::vector<Fila_Lista>{{0, "10.0.0.1", "ana"}, {1, "10.0.0.2", "beto"}}));
    GtkTreeView *vista = GTK_TREE_VIEW(lookup_widget(ventana_agenda, "lista_agenda"));
    ASSERT_EQ(gtk_tree_view_get_columns(vista) ? g_list_length(gtk_tree_view_get_columns(vista)) : 0u, 2u);
    // The view puts the nick before the address, the other way round from the model, where the
    // address is column 1 and the nick column 2.
    EXPECT_STREQ(gtk_tree_view_column_get_title(gtk_tree_view_get_column(vista, 0)), "nombre");
    EXPECT_STREQ(gtk_tree_view_column_get_title(gtk_tree_view_get_column(vista, 1)), "ip");
}

// Runs with an empty list and with a filled one where no row has been picked, as both leave the
// buttons without a selection.
TEST_F(Ventanas, WithoutASelectedRowRemoveAndConnectDoNothing)
{
    for (int contactos : {0, 2}) {
        SCOPED_TRACE(contactos);
        Crear_Agenda(&Get_Config()->agenda);
        // The contacts carry text that is no address, so an attempt to connect made by mistake
        // would fail and leave an error dialog, which the check for no dialogs below would catch.
        for (int i = 0; i < contactos; i++)
            Anhadir_Contacto(&Get_Config()->agenda, "nadie", "no-es-una-ip");
        Abrir_Agenda();
        Iterar_Bucle();
        EXPECT_EQ(Filas_Agenda().size(), (size_t)contactos);
        // The peer table is not emptied by the fixture, so its count is compared with the one
        // before the clicks and not with 0.
        int peers = Get_Lista()->num_peers;
        Pulsar(ventana_agenda, "boton_eliminar_contacto");
        Pulsar(ventana_agenda, "boton_conectar");
        EXPECT_EQ(estado_ventana_agenda, 1);
        EXPECT_EQ(Get_Config()->agenda.num_contactos, contactos);
        EXPECT_EQ(Filas_Agenda().size(), (size_t)contactos);
        EXPECT_EQ(Get_Lista()->num_peers, peers);
        EXPECT_TRUE(Dialogos_Abiertos().empty());
        Pulsar(ventana_agenda, "boton_cancelar_agenda");
    }
}

// Follows one contact from the entries to the record and on to the list, without reopening the
// contact book, for ordinary, empty and overlong texts.
TEST_F(Ventanas, AcceptedContactIsStoredAndListedAtOnce)
{
    // 300 bytes, well past the 254 that are kept.
    const std::string largo_n(300, 'n');
    // One ASCII byte, then two-byte characters: byte 254 falls in the middle of one.
    std::string largo_enhe = "a";
    // Each ñ takes two bytes in UTF-8, which makes 401 in all. The first byte plus 126 whole
    // characters is 253; a 127th would end at byte 255, over the limit, so the cut has to fall at
    // 253 and not at 254.
    for (int i = 0; i < 200; i++)
        largo_enhe += "ñ";
    struct Caso {
        const char *que;
        std::string ip, nombre;
        // What must be stored, which differs from what is typed in the rows that are cut.
        std::string ip_guardada, nombre_guardado;
    };
    const Caso casos[] = {
        {"plain", "192.168.1.20", "lola", "192.168.1.20", "lola"},
        {"empty texts are taken as they are", "", "", "", ""},
        {"long texts cut to 254 bytes", largo_n, largo_n, largo_n.substr(0, 254), largo_n.substr(0, 254)},
        {"cut never splits a character", "1.2.3.4", largo_enhe, "1.2.3.4", largo_enhe.substr(0, 253)},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        Crear_Agenda(&Get_Config()->agenda);
        Abrir_Agenda();
        Iterar_Bucle();
        Anhadir_Por_Ventana(c.ip, c.nombre);
        EXPECT_EQ(estado_ventana_anhadir, 0);
        Agenda *agenda = &Get_Config()->agenda;
        // Fatal, so that the first contact is not read from an empty book.
        ASSERT_EQ(agenda->num_contactos, 1);
        EXPECT_EQ(agenda->contactos[0].ip, c.ip_guardada);
        EXPECT_EQ(agenda->contactos[0].nombre, c.nombre_guardado);
        // The list must show the text as stored after the cut, not as typed.
        EXPECT_EQ(Filas_Agenda(), (std::vector<Fila_Lista>{{0, c.ip_guardada, c.nombre_guardado}}));
        Pulsar(ventana_agenda, "boton_cancelar_agenda");
    }
}

// The book does not look for duplicates: the same address and nick given twice make two rows with
// indices of their own.
TEST_F(Ventanas, TheSameContactAddedTwiceIsListedTwice)
{
    Abrir_Agenda();
    Iterar_Bucle();
    Anhadir_Por_Ventana("10.0.0.7", "pepe");
    Anhadir_Por_Ventana("10.0.0.7", "pepe");
    EXPECT_EQ(Get_Config()->agenda.num_contactos, 2);
    EXPECT_EQ(Filas_Agenda(), (std::vector<Fila_Lista>{{0, "10.0.0.7", "pepe"}, {1, "10.0.0.7", "pepe"}}));
}

// Removes the first, the middle and the last of three contacts in turn. With row 0 removed, b
// moves from index 1 to 0 and c from 2 to 1, in the list and in the record alike. An index left
// over from before the removal would make a later click act on the wrong contact.
TEST_F(Ventanas, RemovingARowShiftsTheLaterRowsUp)
{
    struct Caso {
        int fila;
        std::vector<Fila_Lista> quedan;
    };
    const Caso casos[] = {
        {0, {{0, "10.0.0.2", "b"}, {1, "10.0.0.3", "c"}}},
        {1, {{0, "10.0.0.1", "a"}, {1, "10.0.0.3", "c"}}},
        {2, {{0, "10.0.0.1", "a"}, {1, "10.0.0.2", "b"}}},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.fila);
        Agenda *agenda = &Get_Config()->agenda;
        // The previous round left two contacts, so the book is started again before the three are
        // added.
        Crear_Agenda(agenda);
        Anhadir_Contacto(agenda, "a", "10.0.0.1");
        Anhadir_Contacto(agenda, "b", "10.0.0.2");
        Anhadir_Contacto(agenda, "c", "10.0.0.3");
        Abrir_Agenda();
        Iterar_Bucle();
        Seleccionar_Fila(c.fila);
        Pulsar(ventana_agenda, "boton_eliminar_contacto");
        EXPECT_EQ(Filas_Agenda(), c.quedan);
        ASSERT_EQ(agenda->num_contactos, 2);
        // The list and the record are updated apart from each other, so the order is checked in
        // both.
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(agenda->contactos[i].nombre, c.quedan[i].nombre);
        Pulsar(ventana_agenda, "boton_cancelar_agenda");
    }
}

// With the book full, one more contact is dropped without a word: the count stays, no dialog
// appears, and the add window closes as it would after a success.
TEST_F(Ventanas, The31stContactIsDroppedAndTheAddWindowStillCloses)
{
    Agenda *agenda = &Get_Config()->agenda;
    // Fills the book to its limit with c0 to c29, giving contact i the address 10.0.1.i so that
    // the last row can be told apart.
    for (int i = 0; i < MAX_CONTACTOS; i++)
        Anhadir_Contacto(agenda, ("c" + std::to_string(i)).c_str(), ("10.0.1." + std::to_string(i)).c_str());
    Abrir_Agenda();
    Iterar_Bucle();
    Anhadir_Por_Ventana("10.0.2.1", "sobra");
    EXPECT_EQ(estado_ventana_anhadir, 0);
    EXPECT_EQ(agenda->num_contactos, MAX_CONTACTOS);
    std::vector<Fila_Lista> filas = Filas_Agenda();
    ASSERT_EQ(filas.size(), (size_t)MAX_CONTACTOS);
    // The last row is still the 30th contact, at index 29, so the extra one has not taken its
    // place.
    EXPECT_EQ(filas.back(), (Fila_Lista{29, "10.0.1.29", "c29"}));
    EXPECT_TRUE(Dialogos_Abiertos().empty());
}

// Accepting must work with no list on screen to refresh. The contact goes into the record and is
// shown the next time the contact book opens.
TEST_F(Ventanas, AddWindowThatOutlivesTheContactBookStillAddsTheContact)
{
    Abrir_Anhadir();
    Iterar_Bucle();
    // Closing the contact book leaves the add window that was opened from it in place, as the two
    // flags below confirm.
    Pulsar(ventana_agenda, "boton_cancelar_agenda");
    ASSERT_EQ(estado_ventana_agenda, 0);
    ASSERT_EQ(estado_ventana_anhadir, 1);
    Poner_Texto(ventana_anhadir, "Texto_IP", "10.0.0.9");
    Poner_Texto(ventana_anhadir, "Texto_nombre", "tarde");
    Pulsar(ventana_anhadir, "Boton_aceptar");
    EXPECT_EQ(estado_ventana_anhadir, 0);
    ASSERT_EQ(Get_Config()->agenda.num_contactos, 1);
    EXPECT_STREQ(Get_Config()->agenda.contactos[0].nombre, "tarde");

    Abrir_Agenda();
    Iterar_Bucle();
    EXPECT_EQ(Filas_Agenda(), (std::vector<Fila_Lista>{{0, "10.0.0.9", "tarde"}}));
}

// A peer in the table whose connection is one end of a socket pair; the test keeps the other end.
struct Peer_Falso {
    // The test's end of the pair, closed by the destructor; the other end belongs to the peer
    // table.
    int lejano = -1;
    Peer_Falso(const char *nombre, const char *ip) : lejano(Anhadir_Peer_Local(nombre, ip)) {}
    ~Peer_Falso()
    {
        // Empties the whole table, not just the entry made here, by removing the first entry until
        // none is left. A test that wants to keep other peers cannot use this type.
        while (Get_Lista()->num_peers > 0)
            Eliminar_Peer_index(0);  // closes the table's end
        close(lejano);
        // Removing entries changes the table but the list on screen is refreshed separately, so
        // that the next test does not start with rows for peers that are gone.
        Refrescar_ListaPeers();
    }
};

// Two contacts share the peer's address under other nicks, and a third has an address of its own.
// Choosing either of the two must bring the notice and leave the table as it was.
TEST_F(Ventanas, ConnectingToAnAddressAlreadyInThePeerTableOnlyTellsSo)
{
    // The checks below count on exactly one peer, so one left by another test has to stop this one
    // here.
    ASSERT_EQ(Get_Lista()->num_peers, 0);
    Peer_Falso peer("pepe", "10.1.2.3");
    Agenda *agenda = &Get_Config()->agenda;
    Anhadir_Contacto(agenda, "ana", "10.1.2.3");
    Anhadir_Contacto(agenda, "otro", "10.1.2.4");
    Anhadir_Contacto(agenda, "bis", "10.1.2.3");
    Abrir_Agenda();
    Iterar_Bucle();

    struct Caso {
        int fila;
        const char *aviso;
    };
    // Only the address counts: neither contact's nick is the peer's.
    for (Caso c : {Caso{0, "Ya estas conectado con ana(10.1.2.3)."}, Caso{2, "Ya estas conectado con bis(10.1.2.3)."}}) {
        SCOPED_TRACE(c.aviso);
        Seleccionar_Fila(c.fila);
        Pulsar(ventana_agenda, "boton_conectar");
        std::vector<GtkWidget *> avisos = Dialogos(GTK_MESSAGE_INFO, c.aviso);
        ASSERT_EQ(avisos.size(), 1u);
        // The notice belongs to the main window and not to the contact book, so it does not depend
        // on the book staying open.
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(avisos[0])), GTK_WINDOW(Ventana_Principal_Prueba()));
        EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(avisos[0])));
        EXPECT_EQ(Dialogos_Abiertos().size(), 1u) << "no connection was attempted";
        EXPECT_EQ(Get_Lista()->num_peers, 1);
        EXPECT_EQ(estado_ventana_agenda, 1);
        // Any response closes the dialog.
        gtk_dialog_response(GTK_DIALOG(avisos[0]), GTK_RESPONSE_OK);
        Iterar_Bucle();
        EXPECT_TRUE(Dialogos_Abiertos().empty());
    }
}

// The error has to leave things ready for another attempt: contact book open, row still selected
// and no half-made peer in the table.
TEST_F(Ventanas, FailedConnectShowsTheErrorAndKeepsTheContactBookOpen)
{
    Get_Config()->timeout_out = 0;
    // Text that cannot be read as a numeric address, so the failure does not depend on another
    // machine being absent.
    Anhadir_Contacto(&Get_Config()->agenda, "nadie", "no-es-una-ip");
    Abrir_Agenda();
    Iterar_Bucle();
    Seleccionar_Fila(0);
    Pulsar(ventana_agenda, "boton_conectar");
    std::vector<GtkWidget *> errores = Dialogos(GTK_MESSAGE_ERROR, "Fallo conectando con nadie(no-es-una-ip).");
    ASSERT_EQ(errores.size(), 1u);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(errores[0])), GTK_WINDOW(Ventana_Principal_Prueba()));
    EXPECT_EQ(estado_ventana_agenda, 1);
    EXPECT_EQ(Get_Lista()->num_peers, 0);

    // The window stays usable for another try, and a second failure adds a second dialog.
    Pulsar(ventana_agenda, "boton_conectar");
    // Two, because the first dialog was not dismissed and a later failure does not replace it.
    EXPECT_EQ(Dialogos(GTK_MESSAGE_ERROR, "Fallo conectando con nadie(no-es-una-ip).").size(), 2u);
}

// Does for the main window's peer list what Filas_Agenda does for the contact book. Both models
// have the same three columns, so the rows can share a type.
static std::vector<Fila_Lista> Filas_Peers()
{
    std::vector<Fila_Lista> filas;
    GtkTreeModel *modelo = gtk_tree_view_get_model(GTK_TREE_VIEW(Widget_Principal("ListaPeers")));
    GtkTreeIter iter;
    // As in the contact book, no model means no rows.
    for (gboolean hay = modelo && gtk_tree_model_get_iter_first(modelo, &iter); hay;
         hay = gtk_tree_model_iter_next(modelo, &iter)) {
        int indice;
        gchar *ip, *nombre;
        gtk_tree_model_get(modelo, &iter, 0, &indice, 1, &ip, 2, &nombre, -1);
        filas.push_back({indice, ip, nombre});
        g_free(ip);
        g_free(nombre);
    }
    return filas;
}

// The program's own listener steps aside for the scripted copy on the program's port, and comes
// back at the end of the scope.
struct Escucha_Cedida {
    // True only if there was a listener to give up. A test asserts on it before going on, as the
    // port could otherwise be held by somebody else.
    bool cedida = finaliza_Socket() == 1;
    ~Escucha_Cedida()
    {
        // Opens the listener again only if this object closed it and nobody has opened it since.
        if (cedida && !is_Escuchando()) {
            EXPECT_EQ(Inicia_Socket(), 1) << "the listener could not be restored";
        }
    }
};

// A whole connection against a scripted peer on this machine: the click starts it, the main loop
// carries it through, and its end closes the contact book and lists the peer.
TEST_F(Ventanas, ConnectingToAListeningCopyClosesTheContactBookAndListsThePeerAtOnce)
{
    ASSERT_EQ(Get_Lista()->num_peers, 0);
    // Declared before the scripted peer and so destroyed after it, which leaves the port to the
    // peer until the peer is gone and the program's listener is opened again.
    Escucha_Cedida escucha;
    ASSERT_TRUE(escucha.cedida) << "this process is not listening on the program's port in its own network namespace";
    Peer_Guionizado remoto;
    ASSERT_TRUE(remoto.Escuchar()) << "the scripted copy cannot listen on " << PUERTO_ESCUCHA;
    Saludo saludo;
    // The script gets its own copy of the key in use, so it does not read the live record while
    // the program is working with it.
    std::string llave = Get_Config()->llave;
    // The script's result goes into a local of the test, which reads it only after Terminar has
    // ended the script.
    remoto.Guion([&](Peer_Guionizado &p) { saludo = p.Saludo_Saliente(llave, "remoto"); });

    Get_Config()->timeout_out = 50;
    Set_Nombre("local");
    Anhadir_Contacto(&Get_Config()->agenda, "apodo", "127.0.0.1");
    Abrir_Agenda();
    Iterar_Bucle();
    Seleccionar_Fila(0);
    // Pressed directly and not through Pulsar, so the turning of the loop is left to the wait
    // below, which has a limit of 10 seconds.
    gtk_button_clicked(GTK_BUTTON(lookup_widget(ventana_agenda, "boton_conectar")));

    // The set-up runs from the main loop; as it ends, the contact book closes and the list shows
    // the peer.
    EXPECT_TRUE(Esperar([] { return estado_ventana_agenda == 0; }, 10000));
    EXPECT_EQ(estado_ventana_agenda, 0);
    EXPECT_EQ(Ventanas_Con_Titulo("Agenda"), 0);
    EXPECT_EQ(Filas_Peers(), (std::vector<Fila_Lista>{{0, "127.0.0.1", "remoto (sin cifrar)"}}))
        << "listed under the nick the peer sent, not the contact's";
    EXPECT_TRUE(Dialogos_Abiertos().empty());
    // Ends the script first, so that what it received is complete before it is read.
    remoto.Terminar();
    EXPECT_EQ(saludo.llave.datos, llave);
    EXPECT_EQ(saludo.nick.datos, "local");
    // The connection made here is a real entry in the table and has to go before other tests that
    // expect none.
    while (Get_Lista()->num_peers > 0)
        Eliminar_Peer_index(0);
    Refrescar_ListaPeers();
}

// A copy that takes the connection and never answers: the click returns at once and the window keeps
// running while the echo is waited for; the failure comes as a dialog once that wait is over, with the
// contact book still open for another try.
TEST_F(Ventanas, ASilentCopyNeverHoldsTheWindowWhileConnecting)
{
    // Takes the listener away first and returns it last, as in the test above, so that the
    // connection reaches the scripted peer.
    Escucha_Cedida escucha;
    ASSERT_TRUE(escucha.cedida) << "this process is not listening on the program's port in its own network namespace";
    Peer_Guionizado remoto;
    ASSERT_TRUE(remoto.Escuchar()) << "the scripted copy cannot listen on " << PUERTO_ESCUCHA;
    // Starts with a status of -1 and no data, so a script that gets no connection leaves something
    // that cannot match the key.
    Recepcion llave{-1, ""};
    remoto.Guion([&](Peer_Guionizado &p) {
        // Takes the connection, reads the 12 bytes of the key and then sends nothing, holding the
        // line open until the program gives up. Closing early would make the program fail at once
        // and there would be no wait to observe.
        if (!p.Aceptar(3000))
            return;
        llave = p.Recibir(12, 3000);
        p.Esperar_Cierre(15000);
    });

    Get_Config()->timeout_out = 1000;
    Anhadir_Contacto(&Get_Config()->agenda, "mudo", "127.0.0.1");
    Abrir_Agenda();
    Iterar_Bucle();
    Seleccionar_Fila(0);
    int vueltas = 0;
    // A tick every 10 ms that counts how often the loop gets to run; returning TRUE keeps it
    // going. If the connection blocked the loop, the count would stand still.
    guint contador = g_timeout_add(10, [](gpointer d) { ++*(int *)d; return (gboolean)TRUE; }, &vueltas);
    gint64 antes = g_get_monotonic_time();
    gtk_button_clicked(GTK_BUTTON(lookup_widget(ventana_agenda, "boton_conectar")));
    // The clock counts microseconds, so dividing by 1000 gives milliseconds.
    gint64 clic_ms = (g_get_monotonic_time() - antes) / 1000;
    EXPECT_LT(clic_ms, 1000) << "the click waited for the peer";
    EXPECT_EQ(estado_ventana_agenda, 1);

    // Esperar keeps the loop turning while it waits, so the ticks go on during the attempt. Its
    // limit of 15 seconds only matters if the dialog does not come.
    EXPECT_TRUE(Esperar([] { return !Dialogos(GTK_MESSAGE_ERROR, "Fallo conectando con mudo(127.0.0.1).").empty(); },
                        15000));
    // The tick writes to a local variable, so it has to stop before the function ends.
    g_source_remove(contador);
    remoto.Terminar();
    EXPECT_EQ(llave.datos, Get_Config()->llave) << "the key went out as soon as the connection was up";
    // Seconds of waiting for the echo went by with the loop free: 10 ms turns, most of them taken.
    EXPECT_GT(vueltas, 200);
    EXPECT_EQ(estado_ventana_agenda, 1);
    EXPECT_EQ(Get_Lista()->num_peers, 0);
    Cerrar_Dialogos();
}

// ---- Preferences ----

TEST_F(Ventanas, PreferencesOpenShowingTheRecord)
{
    // Puts values straight into the record, opens the window and reads the widgets: the first
    // fields say what is stored, the last ones what must be seen.
    struct Caso {
        const char *que;
        int usar_hostname;
        const char *nombre;
        int timeout_in, timeout_out;
        bool hostname_activo;
        const char *entrada, *texto_in, *texto_out;
    };
    const Caso casos[] = {
        {"host name, an old custom nick is not shown", 1, "viejo", 200, 200, true, "", "200", "200"},
        {"custom nick", 0, "Lola", 0, 10000, false, "Lola", "0", "10000"},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        Configuracion *config = Get_Config();
        config->usar_hostname = c.usar_hostname;
        g_strlcpy(config->nombre, c.nombre, sizeof config->nombre);
        config->timeout_in = c.timeout_in;
        config->timeout_out = c.timeout_out;
        Abrir_Preferencias();
        Iterar_Bucle();
        EXPECT_EQ(Activo(ventana_preferencias, "Usar_hostname"), c.hostname_activo);
        EXPECT_EQ(Activo(ventana_preferencias, "usar_npersonal"), !c.hostname_activo);
        EXPECT_EQ(Texto_Entrada(ventana_preferencias, "Texto_nombre"), c.entrada);
        EXPECT_EQ(Texto_Entrada(ventana_preferencias, "Texto_timeout_in"), c.texto_in);
        EXPECT_EQ(Texto_Entrada(ventana_preferencias, "Texto_timeout_out"), c.texto_out);
        // Closes the window so that the next round builds one from the new values; an open one
        // would merely be raised with the old.
        Pulsar(ventana_preferencias, "boton_cerrar_preferencias");
    }
}

// The discovery and "Solo conexiones cifradas" checks: shown as set, stored on Aceptar.
TEST_F(Ventanas, NetworkChecksShowTheSettingAndAcceptStoresIt)
{
    struct Caso {
        const char *casilla;
        // Points into the live record, so the same loop can set, read and restore a different
        // setting in each row.
        int *valor;
        int de_fabrica;
    } casos[] = {
        {"Descubrir_red", &Get_Config()->descubrir, 1},
        {"Solo_cifradas", &Get_Config()->cifrado, 0},
    };
    for (const Caso &c : casos) {
        // Each check starts once on and once off. One click must turn it over, so accepting has to
        // store the opposite of the starting value.
        for (int antes : {1, 0}) {
            SCOPED_TRACE(testing::Message() << c.casilla << " " << antes);
            *c.valor = antes;
            Abrir_Preferencias();
            Iterar_Bucle();
            EXPECT_EQ(Activo(ventana_preferencias, c.casilla), antes == 1);
            gtk_button_clicked(GTK_BUTTON(lookup_widget(ventana_preferencias, c.casilla)));
            Pulsar(ventana_preferencias, "boton_aceptar_preferencias");
            EXPECT_EQ(*c.valor, !antes);
        }
        *c.valor = c.de_fabrica;
    }
}

// The files' settings: shown as set, stored on Aceptar; a folder that is not a whole path is
// refused with a notice, and nothing is stored.
TEST_F(Ventanas, FilesSettingsShowTheRecordAndAcceptStoresThem)
{
    // A row gives the record before, what the user does, and the record after. The order of the
    // fields follows the order of the steps in the loop.
    struct Caso {
        const char *que;
        const char *descargas_antes;
        int aceptar_antes;
        const char *escrita;        // typed in the entry; NULL: left as shown
        const char *radio;          // clicked; NULL: none
        bool aceptado;
        const char *descargas_luego;
        int aceptar_luego;
    } casos[] = {
        {"nada tocado", "", 1, NULL, NULL, true, "", 1},
        {"carpeta propia y de nadie", "", 1, "/srv/recibidos", "Archivos_nadie", true, "/srv/recibidos", 0},
        {"vuelta a la de siempre y de todos", "/srv/x", 0, "", "Archivos_todos", true, "", 1},
        {"carpeta mostrada tal cual", "/srv/x y", 0, NULL, NULL, true, "/srv/x y", 0},
        {"carpeta relativa: rechazada", "/srv/x", 1, "Bajadas", "Archivos_nadie", false, "/srv/x", 1},
    };
    Configuracion *config = Get_Config();
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        // Copies with a limit and adds the terminator, so the array in the record is not overrun.
        g_strlcpy(config->descargas, c.descargas_antes, sizeof config->descargas);
        config->aceptar_archivos = c.aceptar_antes;
        Abrir_Preferencias();
        Iterar_Bucle();
        EXPECT_EQ(Texto_Entrada(ventana_preferencias, "Texto_descargas"), c.descargas_antes);
        EXPECT_EQ(Activo(ventana_preferencias, "Archivos_todos"), c.aceptar_antes == 1);
        EXPECT_EQ(Activo(ventana_preferencias, "Archivos_nadie"), c.aceptar_antes == 0);
        // An empty folder stands for the default one, which the window names.
        char *por_defecto = Carpeta_Descargas_Por_Defecto();
        EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(lookup_widget(ventana_preferencias, "label_descargas_defecto")))),
                  std::string("Vacía: ") + por_defecto);
        // The path was allocated for the caller, so it is freed as soon as the label has been
        // compared.
        g_free(por_defecto);
        if (c.escrita != NULL)
            Poner_Texto(ventana_preferencias, "Texto_descargas", c.escrita);
        if (c.radio != NULL)
            gtk_button_clicked(GTK_BUTTON(lookup_widget(ventana_preferencias, c.radio)));
        Pulsar(ventana_preferencias, "boton_aceptar_preferencias");
        EXPECT_STREQ(config->descargas, c.descargas_luego);
        EXPECT_EQ(config->aceptar_archivos, c.aceptar_luego);
        // Accepted settings close the window; refused ones keep it open so that the user can put
        // the folder right.
        EXPECT_EQ(estado_ventana_preferencias, c.aceptado ? 0 : 1);
        EXPECT_EQ(Dialogos(GTK_MESSAGE_ERROR,
                           "La carpeta de descargas ha de ser una ruta completa, como /home/ana/Descargas.")
                      .size(),
                  c.aceptado ? 0u : 1u);
        Cerrar_Dialogos();
        // After a refusal the window is still there and has to be closed, or the next round would
        // raise it with the rejected text in it.
        if (estado_ventana_preferencias)
            Pulsar(ventana_preferencias, "boton_cerrar_preferencias");
    }
    config->descargas[0] = '\0';
    config->aceptar_archivos = 1;
}

// "Elegir…" opens a folder chooser at the folder written (or the one in use), and the folder chosen
// fills the entry; "Aceptar" then keeps it. Cancelled, the entry stays.
TEST_F(Ventanas, ChoosingTheDownloadFolderFillsTheEntry)
{
    Directorio_Temporal inicial, elegida;
    // Cancels first and accepts second, and both rounds move the chooser to the other folder
    // before answering. Only the answer can then explain which folder ends up in the entry.
    for (int respuesta : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
        SCOPED_TRACE(respuesta);
        ASSERT_EQ(Poner_Carpeta_Descargas(inicial.Ruta().c_str()), 1);
        Abrir_Preferencias();
        Iterar_Bucle();
        Pulsar(ventana_preferencias, "boton_elegir_descargas");
        GtkWidget *selector = NULL;
        // The chooser is looked for among the toplevel windows by its type, and it has to be
        // visible.
        GList *ventanas = gtk_window_list_toplevels();
        for (GList *l = ventanas; l != NULL; l = l->next)
            if (GTK_IS_FILE_CHOOSER(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
                selector = GTK_WIDGET(l->data);
        g_list_free(ventanas);
        ASSERT_NE(selector, nullptr);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(selector)), "Carpeta de descargas");
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(selector)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(selector)), GTK_WINDOW(ventana_preferencias));
        // Current folder of the chooser as text. The toolkit's string is a copy to be freed, and
        // NULL, when there is no current folder, becomes an empty text.
        auto Actual = [&] {
            char *c = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(selector));
            std::string r = c != NULL ? c : "";
            g_free(c);
            return r;
        };
        // The chooser loads a folder from the main loop, so its current folder may not be set yet
        // when the window appears. Waiting also turns the loop that does the loading.
        EXPECT_TRUE(Esperar([&] { return Actual() == inicial.Ruta(); })) << Actual();
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(selector), elegida.Ruta().c_str());
        // Answers only once the chooser reports the new folder as its choice. Accepting before
        // that could hand back the folder it opened with.
        ASSERT_TRUE(Esperar([&] {
            char *c = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(selector));
            bool lista = c != NULL && elegida.Ruta() == c;
            g_free(c);
            return lista;
        }));
        gtk_dialog_response(GTK_DIALOG(selector), respuesta);
        Iterar_Bucle();
        const std::string esperada = respuesta == GTK_RESPONSE_ACCEPT ? elegida.Ruta() : inicial.Ruta();
        EXPECT_EQ(Texto_Entrada(ventana_preferencias, "Texto_descargas"), esperada);
        Pulsar(ventana_preferencias, "boton_aceptar_preferencias");
        // Stored in both rounds, as the preferences are accepted either way: a cancelled chooser
        // leaves the first folder to be saved again.
        EXPECT_EQ(std::string(Get_Config()->descargas), esperada);
    }
    Get_Config()->descargas[0] = '\0';
}

// The sections: the general settings stay in their frame; the others are found under their tabs.
TEST_F(Ventanas, PreferencesGroupTheLaterSettingsInSections)
{
    Abrir_Preferencias();
    Iterar_Bucle();
    GtkNotebook *secciones = GTK_NOTEBOOK(lookup_widget(ventana_preferencias, "secciones"));
    struct Caso {
        const char *pestanha;
        std::vector<const char *> ajustes;
    } casos[] = {
        {"Red", {"Descubrir_red", "Unirse_red"}},
        {"Privacidad", {"Texto_clave", "Mostrar_clave", "Solo_cifradas"}},
        {"Historial", {"Guardar_conversacion", "boton_borrar_historial"}},
        {"Archivos", {"Texto_descargas", "Archivos_todos", "Archivos_nadie"}},
    };
    // Fatal, and it works in both directions: a missing page would be read below as NULL, and an
    // extra one would otherwise go unnoticed.
    ASSERT_EQ(gtk_notebook_get_n_pages(secciones), (int)G_N_ELEMENTS(casos));
    // Pages are taken by position, so the order of the tabs is tested along with their names.
    for (int i = 0; i < (int)G_N_ELEMENTS(casos); i++) {
        SCOPED_TRACE(casos[i].pestanha);
        GtkWidget *pagina = gtk_notebook_get_nth_page(secciones, i);
        EXPECT_STREQ(gtk_notebook_get_tab_label_text(secciones, pagina), casos[i].pestanha);
        for (const char *ajuste : casos[i].ajustes)
            EXPECT_TRUE(gtk_widget_is_ancestor(lookup_widget(ventana_preferencias, ajuste), pagina)) << ajuste;
    }
    // These stay outside the notebook, in the frame above it, and so are in sight whichever tab is
    // open.
    for (const char *general : {"Usar_hostname", "usar_npersonal", "Texto_nombre", "Texto_timeout_in", "Texto_timeout_out"})
        EXPECT_TRUE(gtk_widget_is_ancestor(lookup_widget(ventana_preferencias, general),
                                           lookup_widget(ventana_preferencias, "frame1")))
            << general;
    Pulsar(ventana_preferencias, "boton_cerrar_preferencias");
}

// Joining by itself: shown as set, stored on Aceptar, and of no use (insensitive) while discovery
// is off, following the discovery check as the user clicks it.
TEST_F(Ventanas, JoinCheckFollowsTheSettingAndDiscovery)
{
    // Two settings before, which of the two checks is clicked, and the two settings after.
    // Discovery is clicked first, so that in the last row the join check has become usable by the
    // time it is clicked.
    struct Caso {
        int descubrir, unirse;
        bool clic_descubrir, clic_unirse;
        int descubrir_luego, unirse_luego;
    } casos[] = {
        {1, 1, false, true, 1, 0},
        {1, 0, false, true, 1, 1},
        {0, 1, false, false, 0, 1},
        {1, 1, true, false, 0, 1},  // discovery off: joining keeps its own setting
        {0, 0, true, true, 1, 1},   // discovery on again: the join check can be used
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(testing::Message() << c.descubrir << c.unirse << c.clic_descubrir << c.clic_unirse);
        Get_Config()->descubrir = c.descubrir;
        Get_Config()->unirse = c.unirse;
        Abrir_Preferencias();
        Iterar_Bucle();
        GtkWidget *unirse = lookup_widget(ventana_preferencias, "Unirse_red");
        EXPECT_EQ(Activo(ventana_preferencias, "Unirse_red"), c.unirse == 1);
        // Whether the check can be used follows discovery alone; its tick is still shown as
        // stored, even when it is greyed out, as in the row {0, 1}.
        EXPECT_EQ((bool)gtk_widget_is_sensitive(unirse), c.descubrir == 1);
        // The text is in a label of its own inside the button, so the button has no label text to
        // return.
        EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(unirse)), nullptr);
        EXPECT_STREQ("Unirse a la conversación de la red",
                     gtk_label_get_text(GTK_LABEL(lookup_widget(ventana_preferencias, "label31"))));
        if (c.clic_descubrir)
            gtk_button_clicked(GTK_BUTTON(lookup_widget(ventana_preferencias, "Descubrir_red")));
        // Checked before accepting: the join check has to follow the click at once, not the stored
        // setting.
        EXPECT_EQ((bool)gtk_widget_is_sensitive(unirse), c.descubrir_luego == 1);
        if (c.clic_unirse)
            gtk_button_clicked(GTK_BUTTON(unirse));
        Pulsar(ventana_preferencias, "boton_aceptar_preferencias");
        EXPECT_EQ(Get_Config()->descubrir, c.descubrir_luego);
        // With discovery turned off, {1, 1} becomes 0 and 1: a greyed join check keeps its value
        // and is not stored as off.
        EXPECT_EQ(Get_Config()->unirse, c.unirse_luego);
    }
    Get_Config()->descubrir = 1;
    Get_Config()->unirse = 1;
}

// Clicks one radio button of the pair, which also releases the other. The preferences window must
// be open.
static void Elegir_Nick_Personal(bool personal)
{
    const char *radio = personal ? "usar_npersonal" : "Usar_hostname";
    gtk_button_clicked(GTK_BUTTON(lookup_widget(ventana_preferencias, radio)));
    Iterar_Bucle();
}

// The nick takes effect on accepting, with no restart: it changes in the record, in the nick in
// use and in what the conversation shows.
TEST_F(Ventanas, AcceptingACustomNickUsesItAtOnce)
{
    std::string enhes;
    // 120 bytes in all. With a limit of 99 bytes, 49 whole characters make 98 and a 50th would end
    // at 100, so 98 are kept.
    for (int i = 0; i < 60; i++)
        enhes += "ñ";
    struct Caso {
        const char *que;
        std::string entrada, nick;
    };
    const Caso casos[] = {
        {"plain", "Lola", "Lola"},
        {"empty is accepted", "", ""},
        {"cut to 99 bytes", std::string(150, 'x'), std::string(99, 'x')},
        {"cut never splits a character", enhes, enhes.substr(0, 98)},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        // Starts from host name mode and another nick, so that the mode, the stored nick and the
        // running nick all have to change to pass.
        Get_Config()->usar_hostname = 1;
        Set_Nombre("anterior");
        Abrir_Preferencias();
        Iterar_Bucle();
        Elegir_Nick_Personal(true);
        Poner_Texto(ventana_preferencias, "Texto_nombre", c.entrada);
        Pulsar(ventana_preferencias, "boton_aceptar_preferencias");
        EXPECT_EQ(estado_ventana_preferencias, 0);
        EXPECT_EQ(Nombre_En_Uso(), c.nick);
        EXPECT_EQ(Get_Config()->nombre, c.nick);
        EXPECT_EQ(Get_Config()->usar_hostname, 0);
    }

    // The next typed line goes out under the new nick.
    GtkWidget *entrada = Widget_Principal("Text_buffer_usuario");
    gtk_entry_set_text(GTK_ENTRY(entrada), "hola");
    // Letting go of Return is what sends the line, so the key event is simulated on the entry.
    Soltar_Tecla(entrada, GDK_Return);
    std::string conversacion = Texto_De_Vista(Widget_Principal("Texto_conversacion"));
    // The nick is the one left by the last row of the table, the 98-byte text; changing the order
    // of the rows would break this check.
    EXPECT_NE(conversacion.find("<" + enhes.substr(0, 98) + ">: hola\n"), std::string::npos) << conversacion;
}

// Going back to the host name changes the mode and nothing else: the text typed in the nick entry
// is ignored, the stored nick is kept, and the program goes on under the present one.
TEST_F(Ventanas, AcceptingHostNameModeLeavesTheRunningNickForTheNextStart)
{
    Configuracion *config = Get_Config();
    config->usar_hostname = 0;
    g_strlcpy(config->nombre, "Lola", sizeof config->nombre);
    Set_Nombre("Lola");
    Abrir_Preferencias();
    Iterar_Bucle();
    Elegir_Nick_Personal(false);
    // Typed with host name mode chosen, so it must reach neither the record nor the nick in use.
    Poner_Texto(ventana_preferencias, "Texto_nombre", "Otro");
    Pulsar(ventana_preferencias, "boton_aceptar_preferencias");
    EXPECT_EQ(config->usar_hostname, 1);
    EXPECT_STREQ(config->nombre, "Lola");
    EXPECT_EQ(Nombre_En_Uso(), "Lola");
}

TEST_F(Ventanas, TimeOutTextsAreReadAsNumbersAndHeldInRange)
{
    struct Caso {
        const char *texto;
        int ms;
    };
    // A number is read from the front of the text, after blanks and a sign, and reading stops at
    // the first character that does not fit: "12 34" gives 12 and "ms150" gives 0. Values below
    // zero become 0 and large ones the maximum. The last text has 20 digits, too many for 64 bits,
    // and must still end at the maximum and not wrap round.
    const Caso casos[] = {
        {"150", 150},        {"150ms", 150},       {"  42", 42},   {"+7", 7},
        {"12 34", 12},       {"abc", 0},           {"", 0},        {"ms150", 0},
        {"-5", 0 /*never negative*/}, {"99999", TIMEOUT_MAXIMO}, {"99999999999999999999", TIMEOUT_MAXIMO},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.texto);
        Abrir_Preferencias();
        Iterar_Bucle();
        Poner_Texto(ventana_preferencias, "Texto_timeout_in", c.texto);
        // The other field gets a different valid number, so a mix-up between the two entries would
        // show. The second half repeats the test with the fields exchanged.
        Poner_Texto(ventana_preferencias, "Texto_timeout_out", "321");
        Pulsar(ventana_preferencias, "boton_aceptar_preferencias");
        EXPECT_EQ(Get_Config()->timeout_in, c.ms);
        EXPECT_EQ(Get_Config()->timeout_out, 321);

        Abrir_Preferencias();
        Iterar_Bucle();
        Poner_Texto(ventana_preferencias, "Texto_timeout_in", "123");
        Poner_Texto(ventana_preferencias, "Texto_timeout_out", c.texto);
        Pulsar(ventana_preferencias, "boton_aceptar_preferencias");
        EXPECT_EQ(Get_Config()->timeout_in, 123);
        EXPECT_EQ(Get_Config()->timeout_out, c.ms);
    }
}

// Edits every general setting and leaves without accepting, by the button and by the frame.
// Nothing may be stored, and the next window must show the record again and not the abandoned
// texts.
TEST_F(Ventanas, ClosingPreferencesWithoutAcceptingLeavesTheRecordUntouched)
{
    for (const char *cierre : {"boton_cerrar_preferencias", "marco"}) {
        SCOPED_TRACE(cierre);
        Configuracion *config = Get_Config();
        config->usar_hostname = 1;
        g_strlcpy(config->nombre, "Lola", sizeof config->nombre);
        config->timeout_in = 300;
        config->timeout_out = 400;
        Set_Nombre("host");
        // A copy of the whole record, to be compared byte by byte after closing, so that a change
        // in a field this test does not name is caught too.
        Configuracion antes = *config;

        Abrir_Preferencias();
        Iterar_Bucle();
        Elegir_Nick_Personal(true);
        Poner_Texto(ventana_preferencias, "Texto_nombre", "Cambiado");
        Poner_Texto(ventana_preferencias, "Texto_timeout_in", "1");
        Poner_Texto(ventana_preferencias, "Texto_timeout_out", "2");
        if (strcmp(cierre, "marco") == 0)
            Cerrar_Por_Marco(ventana_preferencias);
        else
            Pulsar(ventana_preferencias, cierre);
        EXPECT_EQ(estado_ventana_preferencias, 0);
        EXPECT_EQ(memcmp(&antes, config, sizeof antes), 0);
        EXPECT_EQ(Nombre_En_Uso(), "host");

        Abrir_Preferencias();
        Iterar_Bucle();
        EXPECT_TRUE(Activo(ventana_preferencias, "Usar_hostname"));
        // Empty although "Lola" is stored, because host name mode does not show the custom nick.
        EXPECT_EQ(Texto_Entrada(ventana_preferencias, "Texto_nombre"), "");
        EXPECT_EQ(Texto_Entrada(ventana_preferencias, "Texto_timeout_in"), "300");
        EXPECT_EQ(Texto_Entrada(ventana_preferencias, "Texto_timeout_out"), "400");
        Pulsar(ventana_preferencias, "boton_cerrar_preferencias");
    }
}

// The conversion for display must not find its way back into the record. An untouched entry keeps
// the stored bytes even when another setting is saved, and an edited one is stored as typed.
TEST_F(Ventanas, ANickInAnotherEncodingShowsAsInTheConversationAndIsKeptUnlessEdited)
{
    // Windows-1252 bytes, as another system writes NOMBRE: é, then curly quotes around hola.
    const std::string guardado = "Jos\xe9 \x93hola\x94";
    // The same nick in UTF-8, the only encoding an entry can show; the stored bytes are not valid
    // UTF-8.
    const std::string visible = "José “hola”";
    struct Caso {
        const char *que;
        const char *editado;  // what the user types into the nick entry; NULL: left as shown
        std::string nick;     // stored and in use after "Aceptar"
    };
    const Caso casos[] = {
        {"only a time-out changed: the stored bytes stay", NULL, guardado},
        {"the nick edited: the entry's text", "José Luis", "José Luis"},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        Configuracion *config = Get_Config();
        config->usar_hostname = 0;
        g_strlcpy(config->nombre, guardado.c_str(), sizeof config->nombre);
        config->timeout_in = 200;
        Set_Nombre(guardado.c_str());
        Abrir_Preferencias();
        Iterar_Bucle();
        EXPECT_EQ(Texto_Entrada(ventana_preferencias, "Texto_nombre"), visible);
        EXPECT_TRUE(Activo(ventana_preferencias, "usar_npersonal"));

        if (c.editado != NULL)
            Poner_Texto(ventana_preferencias, "Texto_nombre", c.editado);
        Poner_Texto(ventana_preferencias, "Texto_timeout_in", "300");
        Pulsar(ventana_preferencias, "boton_aceptar_preferencias");
        // In the first row the window accepted a new time-out while the nick entry showed
        // converted text. Storing that text would have rewritten the nick without the user
        // touching it.
        EXPECT_EQ(std::string(config->nombre), c.nick);
        EXPECT_EQ(Nombre_En_Uso(), c.nick);
        EXPECT_EQ(config->usar_hostname, 0);
        EXPECT_EQ(config->timeout_in, 300);
    }
}

// Pressing the opener again raises the window as it is. Filling it again from the record would
// lose the 777 that has been typed but not accepted.
TEST_F(Ventanas, RaisingOpenPreferencesKeepsUnsavedEdits)
{
    Abrir_Preferencias();
    Iterar_Bucle();
    Poner_Texto(ventana_preferencias, "Texto_timeout_in", "777");
    Abrir_Preferencias();
    Iterar_Bucle();
    EXPECT_EQ(Texto_Entrada(ventana_preferencias, "Texto_timeout_in"), "777");
}

// ---- About ----

static void Esperar_Imagen(GtkWidget *imagen, int ancho, int alto, const unsigned char *datos)
{
    // A fatal check leaves only this helper and the calling test goes on, so the checks here are
    // ordered to stop before a wrong size could lead to reading past the pixels.
    ASSERT_EQ(gtk_image_get_storage_type(GTK_IMAGE(imagen)), GTK_IMAGE_PIXBUF);
    GdkPixbuf *pixbuf = gtk_image_get_pixbuf(GTK_IMAGE(imagen));
    ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), ancho);
    ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), alto);
    ASSERT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 3);
    ASSERT_FALSE(gdk_pixbuf_get_has_alpha(pixbuf));
    // Bytes from one row to the next, which in general may be more than the pixels need. Here it
    // must be exactly three bytes for each pixel of width.
    int paso = gdk_pixbuf_get_rowstride(pixbuf);
    EXPECT_EQ(paso, ancho * 3);
    const guchar *pixeles = gdk_pixbuf_get_pixels(pixbuf);
    // Compares row by row, stepping through the image with its own row length and through the
    // embedded data with width times three, so a failure names the row.
    for (int y = 0; y < alto; y++)
        ASSERT_EQ(memcmp(pixeles + y * paso, datos + y * ancho * 3, ancho * 3), 0) << "row " << y;
}

TEST_F(Ventanas, AboutButtonCarriesTheSmallLogoFromStartUp)
{
    Esperar_Imagen(Widget_Principal("image5"), MINI_ANCHO, MINI_ALTO, PARLOX_MINI_pixel_data);
}

// Opened twice because the first window, image included, is destroyed on closing. The second one
// has to load the logo again.
TEST_F(Ventanas, AboutWindowShowsTheLargeLogoEveryTimeItOpens)
{
    for (int vez = 0; vez < 2; vez++) {
        SCOPED_TRACE(vez);
        Abrir_Acerca_De();
        Iterar_Bucle();
        Esperar_Imagen(lookup_widget(ventana_acerca_de, "image7"), LOGO_ANCHO, LOGO_ALTO, PARLOX_LOGO_pixel_data);
        Cerrar_Por_Marco(ventana_acerca_de);
    }
}

TEST_F(Ventanas, AboutWindowCreditCanBeSelectedAndTheVersionCannot)
{
    Abrir_Acerca_De();
    Iterar_Bucle();
    GtkLabel *credito = GTK_LABEL(lookup_widget(ventana_acerca_de, "label9"));
    GtkLabel *version = GTK_LABEL(lookup_widget(ventana_acerca_de, "label25"));
    EXPECT_STREQ(gtk_label_get_text(credito), "Programa Ideado y desarrollado por:\nEl equipo de Parlox");
    // Same label read in two ways: the text above is what the user sees, this is the source with
    // its bold tags.
    EXPECT_STREQ(gtk_label_get_label(credito), "Programa Ideado y desarrollado por:\n<b>El equipo de Parlox</b>");
    EXPECT_TRUE(gtk_label_get_selectable(credito));
    EXPECT_TRUE(gtk_label_get_line_wrap(credito));
    EXPECT_TRUE(gtk_widget_get_can_focus(GTK_WIDGET(credito)));
    gint relleno_x, relleno_y;
    gtk_misc_get_padding(GTK_MISC(credito), &relleno_x, &relleno_y);
    EXPECT_EQ(relleno_x, 0);
    EXPECT_EQ(relleno_y, 9);
    EXPECT_STREQ(gtk_label_get_text(version), "Versión 1.0.1");
    EXPECT_FALSE(gtk_label_get_selectable(version));

    // It opens with nothing highlighted: the accept button has the focus.
    gint desde, hasta;
    // Returns false when nothing is selected. A selectable label can take the focus, and could
    // then show its text highlighted as the window opens.
    EXPECT_FALSE(gtk_label_get_selection_bounds(credito, &desde, &hasta));
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(ventana_acerca_de)), lookup_widget(ventana_acerca_de, "boton_aceptar_acerca_de"));

    // The whole credit can be selected, as a mouse drag would.
    gtk_label_select_region(credito, 0, -1);
    gint inicio, fin;
    ASSERT_TRUE(gtk_label_get_selection_bounds(credito, &inicio, &fin));
    // The bounds are counted in characters and not in bytes, so the length they are compared with
    // has to be in characters as well.
    EXPECT_EQ(fin - inicio, g_utf8_strlen(gtk_label_get_text(credito), -1));
}

// ---- The group key ----

static void Abrir_Preferencias_Con_Clave(const char *clave)
{
    // Writes the key straight into the record, without the check made on accepting, so a test can
    // start from whatever key it needs.
    g_strlcpy(Get_Config()->llave, clave, sizeof Get_Config()->llave);
    Abrir_Preferencias();
    Iterar_Bucle();
}

// Aceptar with a key the rule refuses keeps the window open with one notice and changes nothing,
// the other fields typed meanwhile included; a valid key closes it and is the key in use.
TEST_F(Ventanas, AcceptingTakesOnlyAKeyOfTwelvePrintableAsciiCharacters)
{
    // The two rows with an ñ tell characters from bytes: "abcdefghijkñ" has 12 characters in 13
    // bytes and "abcdefghijñ" has 11 in 12. Both are refused, so counting either way is not enough
    // without the ASCII rule. The last row has exactly 12, its leading space included.
    struct Caso {
        const char *que;
        std::string clave;
        bool valida;
    } casos[] = {
        {"11 characters", "abcdefghijk", false},
        {"12 characters", "abcdefghijkl", true},
        {"13 characters", "abcdefghijklm", false},
        {"empty", "", false},
        {"a control character", "abcdefghijk\x01", false},
        {"a tab", "abcdefghij\tk", false},
        {"12 characters, one not ASCII", "abcdefghijkñ", false},
        {"12 bytes, one character not ASCII", "abcdefghijñ", false},
        {"DEL, not printable", "abcdefghijk\x7f", false},
        {"a double quote the file could not carry", "abcdefghijk\"", false},
        {"spaces and symbols", " ~!#$%&'()*\\", true},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        Abrir_Preferencias_Con_Clave(LLAVE_HANDSHAKE);
        GtkWidget *ventana = ventana_preferencias;
        Poner_Texto(ventana, "Texto_clave", c.clave);
        // If the entry itself dropped or cut some characters, the rule would be tested on a
        // different key, so the test stops here.
        ASSERT_EQ(Texto_Entrada(ventana, "Texto_clave"), c.clave) << "the entry took other text";
        Poner_Texto(ventana, "Texto_timeout_in", "1234");
        // Taken after typing and before accepting: what is typed stays in the widgets until then.
        Configuracion antes = *Get_Config();
        Pulsar(ventana, "boton_aceptar_preferencias");
        if (c.valida) {
            EXPECT_EQ(estado_ventana_preferencias, 0);
            EXPECT_STREQ(Get_Config()->llave, c.clave.c_str());
            EXPECT_EQ(Get_Config()->timeout_in, 1234);
            EXPECT_TRUE(Dialogos_Abiertos().empty());
        } else {
            ASSERT_EQ(estado_ventana_preferencias, 1) << "the window closed";
            EXPECT_EQ(ventana_preferencias, ventana);
            EXPECT_TRUE(gtk_widget_get_visible(ventana));
            EXPECT_EQ(memcmp(&antes, Get_Config(), sizeof antes), 0) << "the record changed";
            EXPECT_EQ(Dialogos(GTK_MESSAGE_ERROR, TEXTO_CLAVE_NO_VALIDA).size(), 1u);
            EXPECT_EQ(Dialogos_Abiertos().size(), 1u);
            GtkWidget *dialogo = Dialogos_Abiertos()[0].first;
            // Not modal, so the user can correct the key with the notice still open.
            EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(dialogo)));
            // Put right, the same window takes it.
            Cerrar_Dialogos();
            Poner_Texto(ventana, "Texto_clave", "Otra_clave_1");
            Pulsar(ventana, "boton_aceptar_preferencias");
            EXPECT_EQ(estado_ventana_preferencias, 0);
            EXPECT_STREQ(Get_Config()->llave, "Otra_clave_1");
        }
    }
}

// Every character a drawn key holds: printable ASCII but the space and the double quote.
static std::string Alfabeto_Generado()
{
    std::string alfabeto;
    // From '!' to '~' there are 94 characters, and leaving out the double quote makes 93. The end
    // value is below the largest char, so the counter cannot overflow.
    for (char c = '!'; c <= '~'; c++)
        if (c != '"')
            alfabeto += c;
    return alfabeto;
}

TEST_F(Ventanas, GenerarFillsInAFreshValidKeyEachTimeAndOnlyAceptarPutsItInUse)
{
    Abrir_Preferencias_Con_Clave(LLAVE_HANDSHAKE);
    // Starts with the built-in key, so generating that one would count as a repeat too.
    std::set<std::string> vistas = {LLAVE_HANDSHAKE};
    for (int vez = 0; vez < 2; vez++) {
        SCOPED_TRACE(vez);
        Pulsar(ventana_preferencias, "boton_generar_clave");
        std::string clave = Texto_Entrada(ventana_preferencias, "Texto_clave");
        EXPECT_EQ(clave.size(), (size_t)LONG_LLAVE);
        EXPECT_EQ(clave.find_first_not_of(Alfabeto_Generado()), std::string::npos) << clave;
        // The insertion reports false when the key was already in the set.
        EXPECT_TRUE(vistas.insert(clave).second) << "the same key twice: " << clave;
        EXPECT_STREQ(Get_Config()->llave, LLAVE_HANDSHAKE) << "in use before Aceptar";
        // Filling the entry does not uncover it: a generated key stays masked like a typed one.
        EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_clave"))));
    }
    std::string ultima = Texto_Entrada(ventana_preferencias, "Texto_clave");
    Pulsar(ventana_preferencias, "boton_aceptar_preferencias");
    EXPECT_EQ(estado_ventana_preferencias, 0);
    EXPECT_EQ(Get_Config()->llave, ultima);
}

// Drawn keys use the whole alphabet, nothing else, and every character as often as the others: a
// mapping that skips or adds a character, or a plain modulo that favours the first ones, shows here.
// Over 24000 characters a fair draw gives a chi-square near 92 (92 degrees of freedom); the bound
// is beyond any fair draw's reach, and a modulo's bias lands far above it.
TEST_F(Ventanas, GeneratedKeysDrawEveryCharacterOfTheirAlphabetEvenly)
{
    std::map<char, int> cuenta;
    const int claves = 2000;
    // 2000 keys of 12 characters give the 24000 draws the bound below is meant for. Changing this
    // number alters how far a bias would push the result.
    for (int i = 0; i < claves; i++) {
        // One more than the key's length, for the terminator.
        char clave[LONG_LLAVE + 1];
        ASSERT_TRUE(Generar_Clave(clave));
        ASSERT_TRUE(Clave_Valida(clave)) << clave;
        for (int j = 0; j < LONG_LLAVE; j++)
            cuenta[clave[j]]++;
    }
    std::string alfabeto = Alfabeto_Generado();
    std::set<char> vistos;
    for (auto &[c, n] : cuenta)
        vistos.insert(c);
    // Equal sets rule out both a character that is never drawn and one from outside the alphabet.
    // It also means the sum below runs over all the characters counted.
    ASSERT_EQ(vistos, std::set<char>(alfabeto.begin(), alfabeto.end()));
    // About 258 for each of the 93 characters. The cast makes the division a floating-point one.
    double esperado = (double)claves * LONG_LLAVE / alfabeto.size(), chi2 = 0;
    for (char c : alfabeto)
        chi2 += (cuenta[c] - esperado) * (cuenta[c] - esperado) / esperado;
    // As an example of what this catches, a random byte modulo 93 would give 70 characters 3
    // chances in 256 and the other 23 only 2, which adds about 590 to the fair value.
    EXPECT_LT(chi2, 200.0);
}

TEST_F(Ventanas, TheKeyIsMaskedUntilTheUserAsksToSeeIt)
{
    for (int vez = 0; vez < 2; vez++) {
        SCOPED_TRACE(vez);  // the second window is a fresh one: masked again
        Abrir_Preferencias_Con_Clave("Mi_clave_123");
        GtkEntry *entrada = GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_clave"));
        EXPECT_EQ(Texto_Entrada(ventana_preferencias, "Texto_clave"), "Mi_clave_123");
        EXPECT_FALSE(gtk_entry_get_visibility(entrada));
        EXPECT_FALSE(Activo(ventana_preferencias, "Mostrar_clave"));
        Pulsar(ventana_preferencias, "Mostrar_clave");
        EXPECT_TRUE(gtk_entry_get_visibility(entrada));
        Pulsar(ventana_preferencias, "Mostrar_clave");
        EXPECT_FALSE(gtk_entry_get_visibility(entrada));
        // Leaves the key uncovered as the window closes, so the second round shows that this
        // choice is not carried over to the next window.
        Pulsar(ventana_preferencias, "Mostrar_clave");
        Pulsar(ventana_preferencias, "boton_cerrar_preferencias");
    }
    EXPECT_STREQ(Get_Config()->llave, "Mi_clave_123");
}

// Goes from the built-in key to another and back, so the notice has to be decided anew at each
// opening and not just once.
TEST_F(Ventanas, TheOpenToAnyoneNoticeShowsOnlyWithTheBuiltInKey)
{
    struct Caso {
        const char *clave;
        bool aviso;
    } casos[] = {{LLAVE_HANDSHAKE, true}, {"Parlox_1.0.2", false}, {LLAVE_HANDSHAKE, true}};
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.clave);
        Abrir_Preferencias_Con_Clave(c.clave);
        GtkWidget *aviso = lookup_widget(ventana_preferencias, "label35");
        // It sits by the key, in the section the user opens to see the key.
        GtkNotebook *secciones = GTK_NOTEBOOK(lookup_widget(ventana_preferencias, "secciones"));
        // Turns to the page that holds the key: a widget on a page that is not open is not mapped,
        // whatever its own visibility flag says.
        gtk_notebook_set_current_page(
            secciones, gtk_notebook_page_num(secciones, lookup_widget(ventana_preferencias, "tabla_privacidad")));
        Iterar_Bucle();
        EXPECT_TRUE(gtk_widget_get_visible(ventana_preferencias));
        EXPECT_EQ((bool)gtk_widget_get_visible(aviso), c.aviso);
        // Visible is the widget's own flag, while mapped means it is really on screen. The second
        // would fail if the notice were set to show but sat on another page.
        EXPECT_EQ((bool)gtk_widget_get_mapped(aviso), c.aviso);
        Pulsar(ventana_preferencias, "boton_cerrar_preferencias");
    }
}

// A key set in Preferencias is the LLAVE line and comes back at the next start; a file whose key
// is not touched is written back byte for byte.
TEST_F(Ventanas, TheKeySurvivesARestartAndAnUntouchedFileStaysTheSame)
{
    Directorio_Temporal dir;
    std::string fichero = dir.Fichero(".parlox.conf");
    // "Generada" is a mark for this loop and not a key: it has 8 characters and stands for
    // pressing the generate button.
    for (const char *clave : {"abc def ghij", " ~!#$%&'()*\\", "Generada"}) {
        SCOPED_TRACE(clave);
        // The file begins without a LLAVE line, so the saved one shows that the line was added by
        // the new key.
        Escribir_Fichero(fichero, "NOMBRE \"Lola\"\nTIMEOUT_IN 200\nTIMEOUT_OUT 200\n");
        Carga_Configuracion(fichero.c_str());
        Abrir_Preferencias();
        Iterar_Bucle();
        if (strcmp(clave, "Generada") == 0)
            Pulsar(ventana_preferencias, "boton_generar_clave");
        else
            Poner_Texto(ventana_preferencias, "Texto_clave", clave);
        std::string puesta = Texto_Entrada(ventana_preferencias, "Texto_clave");
        Pulsar(ventana_preferencias, "boton_aceptar_preferencias");
        Guarda_Configuracion(fichero.c_str());
        // The rest of the file stays as it was and the key comes last, in quotes. The second key
        // holds a backslash and spaces, which must be written as they are.
        EXPECT_EQ(Leer_Fichero(fichero), "NOMBRE \"Lola\"\nTIMEOUT_IN 200\nTIMEOUT_OUT 200\nLLAVE \"" + puesta + "\"\n");

        Carga_Configuracion(fichero.c_str());
        EXPECT_EQ(Get_Config()->llave, puesta);
        Abrir_Preferencias();
        Iterar_Bucle();
        EXPECT_EQ(Texto_Entrada(ventana_preferencias, "Texto_clave"), puesta);
        Pulsar(ventana_preferencias, "boton_cerrar_preferencias");
    }
    // One file with no key and one with its own key and a different set of lines. Saving must
    // neither add a LLAVE line to the first nor reorder or complete the second.
    for (const std::string &texto : {std::string("NOMBRE \"Lola\"\nTIMEOUT_IN 200\nTIMEOUT_OUT 200\n"),
                                     std::string("TIMEOUT_IN 300\nTIMEOUT_OUT 100\nLLAVE \"Mi_clave_123\"\nUNIRSE 0\n")}) {
        SCOPED_TRACE(texto);
        Escribir_Fichero(fichero, texto);
        Carga_Configuracion(fichero.c_str());
        Abrir_Preferencias();
        Iterar_Bucle();
        // Uncovering the key is no edit, so accepting afterwards must not count as setting one.
        Pulsar(ventana_preferencias, "Mostrar_clave");
        Pulsar(ventana_preferencias, "boton_aceptar_preferencias");
        ASSERT_EQ(estado_ventana_preferencias, 0);
        Guarda_Configuracion(fichero.c_str());
        EXPECT_EQ(Leer_Fichero(fichero), texto);
    }
}

// Every link was proven with the old key: a new one closes them all, each end seeing it close; the
// same key typed again, or a key refused, leaves them.
TEST_F(Ventanas, ANewKeyClosesEveryLinkAndTheSameKeyLeavesThem)
{
    Vaciar_Tabla_Peers();
    Get_Config()->descubrir = 0;  // no discovery to restart here; the digest is followed elsewhere
    // Ends kept by the test, used at the end to see from the other side whether each link was
    // closed.
    int lejanos[2] = {Anhadir_Peer_Local("Beto", "10.0.0.2"), Anhadir_Peer_Local("Carla", "10.0.0.3")};
    Refrescar_ListaPeers();
    // The key already in use, typed again, and one of 5 characters that is refused. Neither is a
    // change of key, so both links must live on.
    for (const char *clave : {LLAVE_HANDSHAKE, "corta"}) {
        SCOPED_TRACE(clave);
        Abrir_Preferencias_Con_Clave(LLAVE_HANDSHAKE);
        Poner_Texto(ventana_preferencias, "Texto_clave", clave);
        Pulsar(ventana_preferencias, "boton_aceptar_preferencias");
        // The refused key leaves a notice and an open window. Both are cleared away so that the
        // next opening builds a fresh one.
        Cerrar_Dialogos();
        if (estado_ventana_preferencias)
            Pulsar(ventana_preferencias, "boton_cerrar_preferencias");
        EXPECT_EQ(Get_Lista()->num_peers, 2);
    }
    Abrir_Preferencias_Con_Clave(LLAVE_HANDSHAKE);
    Poner_Texto(ventana_preferencias, "Texto_clave", "Clave_nueva1");
    std::string texto;
    {
        // Captures what the program prints during the click. The text is taken inside this block,
        // while the capture is still in place.
        Captura_Salida salida;
        Pulsar(ventana_preferencias, "boton_aceptar_preferencias");
        texto = salida.Texto();
    }
    EXPECT_EQ(Get_Lista()->num_peers, 0);
    for (int fd : lejanos) {
        // Bounded: a link left open must fail here, not hang the test.
        pollfd espera = {fd, POLLIN, 0};
        char c;
        // A read of 0 bytes is how a socket tells that the other end has closed. The wait ends
        // after 5 seconds if the link is still open, and data left unread would make the read
        // return 1 and fail as well.
        EXPECT_TRUE(poll(&espera, 1, 5000) == 1 && read(fd, &c, 1) == 0) << "the link is still open";
        close(fd);
    }
    GtkTreeModel *modelo = gtk_tree_view_get_model(GTK_TREE_VIEW(Widget_Principal("ListaPeers")));
    // The rows on screen must go together with the table entries, with no refresh asked for by the
    // test.
    EXPECT_EQ(gtk_tree_model_iter_n_children(modelo, NULL), 0);
    EXPECT_NE(texto.find("Conexion con Beto cerrada: clave del grupo cambiada\n"), std::string::npos) << texto;
    EXPECT_NE(texto.find("Conexion con Carla cerrada: clave del grupo cambiada\n"), std::string::npos) << texto;
}

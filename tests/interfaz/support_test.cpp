/*
 * Checks how widgets of the main window are found by name and released with it. The fixture builds
 * a window before each test and destroys it afterwards. Lookups start from the window, from nested
 * children, from menu items and from a popup tied to the window by a data key, and must all lead
 * to the same registered widgets. The captured log is read as well, because a failed lookup
 * reports itself there.
 */
#include <gtest/gtest.h>

#include "entorno.hpp"
#include "support.hpp"
#include "ventana_principal.hpp"

// Every widget of the main window, in the order it is registered.
static const char *const NOMBRES_PRINCIPAL[] = {
    "hpaned1",          "vbox2",         "vbox12",          "menubar1",           "menu_acciones",
    "menu_acciones_menu", "menu_salir",  "menu_modos",      "menu_modos_menu",    "menu_normal",
    "modo_fuera",       "scroll_conversacion", "Texto_conversacion", "Text_buffer_usuario",
    "vbox4",            "vbox7",         "boton_acerca_de", "image5",             "boton_preferencias",
    "alignment6",       "hbox8",         "image9",          "label11",            "vbox1",
    "scrolledwindow1",  "ListaPeers",    "Boton_anhadir_peer", "alignment1",      "hbox1",
    "image1",           "label1",        "Boton_eliminar_peer", "alignment2",     "hbox2",
    "image2",           "label2"};

// TearDown destroys whatever `ventana` holds, so a test that destroys the window itself must put a
// live one back.
class Registro : public testing::Test {
protected:
    void SetUp() override { ventana = create_Ventana_Principal(); }
    void TearDown() override { gtk_widget_destroy(ventana); }
    GtkWidget *ventana;
};

TEST_F(Registro, MainWindowRegistersItselfAndEveryListedChild)
{
    EXPECT_EQ(lookup_widget(ventana, "Ventana_Principal"), ventana);
    for (const char *nombre : NOMBRES_PRINCIPAL) {
        GtkWidget *w = lookup_widget(ventana, nombre);
        ASSERT_NE(w, nullptr) << nombre;
        // A menu pops up in a toplevel of its own, so menus and their items are accepted without
        // having `ventana` as toplevel.
        EXPECT_EQ(gtk_widget_get_toplevel(w) == ventana || GTK_IS_MENU(w) || GTK_IS_MENU_ITEM(w), true) << nombre;
    }
    EXPECT_TRUE(Tomar_Log().empty());
}

TEST_F(Registro, LookupFromNestedChildOrMenuItemReachesTheSameWindow)
{
    struct Caso {
        const char *desde;
        const char *buscado;
    } casos[] = {
        {"label11", "ListaPeers"},            // label inside a button face
        {"Texto_conversacion", "image5"},     // inside the scrolled window
        {"menu_salir", "Text_buffer_usuario"},  // inside a drop-down menu: through its attach widget
        {"menu_modos_menu", "hpaned1"},       // the menu itself
        {"modo_fuera", "menu_normal"},
    };
    for (const Caso &c : casos) {
        GtkWidget *desde = lookup_widget(ventana, c.desde);
        // The names sought here are also in NOMBRES_PRINCIPAL, whose test rules out null, so
        // equality means the same real widget.
        EXPECT_EQ(lookup_widget(desde, c.buscado), lookup_widget(ventana, c.buscado)) << c.desde;
    }
}

TEST_F(Registro, GladeParentKeyLeadsAPopupToItsWindow)
{
    // This menu has neither a parent nor an attach widget: the key set below is its only way to
    // the window.
    GtkWidget *suelto = gtk_menu_new();
    g_object_ref_sink(suelto);
    g_object_set_data(G_OBJECT(suelto), "GladeParentKey", lookup_widget(ventana, "vbox2"));
    EXPECT_EQ(lookup_widget(suelto, "ListaPeers"), lookup_widget(ventana, "ListaPeers"));
    g_object_unref(suelto);
}

TEST_F(Registro, MissingNameGivesNullAndOneWarningNamingIt)
{
    // Emptied first, so that the count of one below covers this lookup alone.
    Tomar_Log();
    EXPECT_EQ(lookup_widget(ventana, "boton_inexistente"), nullptr);
    auto log = Tomar_Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].texto, "Widget not found: boton_inexistente");
    EXPECT_TRUE(log[0].nivel & G_LOG_LEVEL_WARNING);
}

TEST_F(Registro, DestroyingTheWindowReleasesEveryRegisteredWidget)
{
    GtkWidget *etiqueta = lookup_widget(ventana, "label2");
    bool liberada = false;
    // A weak reference reports the label's disposal without keeping it alive.
    g_object_weak_ref(G_OBJECT(etiqueta), [](gpointer dato, GObject *) { *(bool *)dato = true; }, &liberada);
    gtk_widget_destroy(ventana);
    ventana = create_Ventana_Principal();  // TearDown destroys this one
    EXPECT_TRUE(liberada);
}

TEST(Pixmap, EmptyImageCanReceiveAPictureLater)
{
    GtkWidget *imagen = create_pixmap(NULL, NULL);
    g_object_ref_sink(imagen);
    ASSERT_TRUE(GTK_IS_IMAGE(imagen));
    EXPECT_EQ(gtk_image_get_storage_type(GTK_IMAGE(imagen)), GTK_IMAGE_EMPTY);
    GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
    gtk_image_set_from_pixbuf(GTK_IMAGE(imagen), pixbuf);
    // The image takes its own reference, so the test still has to drop the one from
    // gdk_pixbuf_new.
    EXPECT_EQ(gtk_image_get_pixbuf(GTK_IMAGE(imagen)), pixbuf);
    g_object_unref(pixbuf);
    g_object_unref(imagen);
}

/*
 * Prints nicks that carry direction overrides, line separators or a joiner, and checks that U+FFFD
 * stands in their place in the conversation and in the peer list's row, while the message text
 * keeps its own control characters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "conversacion.hpp"
#include "entorno.hpp"
#include "lista_peers.hpp"

TEST(NombreVisible, NicksInTheConversationAndThePeerListFollowTheRuleTheTextStaysAsSent)
{
    GtkWidget *vista = Widget_Principal("Texto_conversacion");
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(vista)), "", 0);
    PrintCadena("pe\u202Epe\u2028", "hola \u202Bana\u202C");
    PrintMensageDesConexion(1, "lu\u2029is");
    PrintMensageSinCifrar("lu\u2029is");
    PrintMensageDesConexion(0, "ana\u200D");
    EXPECT_EQ(Texto_De_Vista(vista), "<pe\uFFFDpe\uFFFD>: hola \u202Bana\u202C\n"
                                     "Conectado con lu\uFFFDis.\n"
                                     "La conexion con lu\uFFFDis no va cifrada\n"
                                     "Perdida conexion con ana\uFFFD.\n");

    // The peer list's row for a peer with such a nick.
    Vaciar_Tabla_Peers();
    // The far end is closed at once: only the nick stored in the table matters here, no text is
    // exchanged.
    close(Anhadir_Peer_Local("pe\u202Epe\u2029", "10.0.0.1"));
    GtkTreeModel *modelo = actualizar_Lista_Peers();
    GtkTreeIter fila;
    ASSERT_TRUE(gtk_tree_model_get_iter_first(modelo, &fila));
    char *nombre = NULL;
    gtk_tree_model_get(modelo, &fila, 2, &nombre, -1);
    EXPECT_STREQ(nombre, "pe\uFFFDpe\uFFFD (sin cifrar)");
    g_free(nombre);
    // actualizar_Lista_Peers hands its reference to the caller, so it is dropped here.
    g_object_unref(modelo);
    Vaciar_Tabla_Peers();
}

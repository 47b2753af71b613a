/*
 * Shows the peer table as a GTK list and disconnects the peer picked in it. Each refresh builds a
 * new model from the table and swaps it into the view, rather than editing rows in place. A hidden
 * column 0 carries each peer's table index, which ties a selected row back to its entry.
 */
#include "lista_peers.hpp"

#include <cstdio>

#include "conversacion.hpp"
#include "enmarcado.hpp"
#include "miembros.hpp"
#include "net.hpp"
#include "registro.hpp"
#include "sala.hpp"
#include "util.hpp"

GtkWidget *ListaPeers;

// Reads the index from column 0, not the row position, since sorting moves rows: with zoe at 0 and
// ana at 1, sorting by name puts ana on top, yet her row still yields 1. Returns -1 when nothing
// is selected.
int Indice_Seleccionado(GtkWidget *vista)
{
    GtkTreeModel *modelo;
    GtkTreeIter iter;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(vista)), &modelo, &iter))
        return -1;
    int indice;
    gtk_tree_model_get(modelo, &iter, 0, &indice, -1);
    return indice;
}

// Takes over the caller's reference, so the caller must not unref the model afterwards.
void Poner_Modelo(GtkWidget *vista, GtkTreeModel *modelo)
{
    gtk_tree_view_set_model(GTK_TREE_VIEW(vista), modelo);
    g_object_unref(modelo);  // the view holds its own reference
}

GtkListStore *Nuevo_Modelo_Lista()
{
    return gtk_list_store_new(3, G_TYPE_INT, G_TYPE_STRING, G_TYPE_STRING);
}

void Anhadir_Fila(GtkListStore *modelo, int indice, const char *ip, const char *nombre)
{
    GtkTreeIter iter;
    char *ip_visible = Texto_Visible(ip);
    char *nombre_visible = Nombre_Visible(nombre);
    gtk_list_store_append(modelo, &iter);
    // The store copies both strings, so they can be freed right after.
    gtk_list_store_set(modelo, &iter, 0, indice, 1, ip_visible, 2, nombre_visible, -1);
    g_free(nombre_visible);
    g_free(ip_visible);
}

GtkTreeModel *actualizar_Lista_Peers()
{
    Tabla_Peers *lista = Get_Lista();
    GtkListStore *modelo = Nuevo_Modelo_Lista();
    for (int i = 0; i < lista->num_peers; i++) {
        // A link outside TLS is marked where the peer is listed, and so is a peer that is away.
        const Peer *peer = &lista->peers[i];
        // The unencrypted mark wins: a peer without TLS is never tested for being away.
        char *nombre = !Peer_Cifrado(peer)                ? g_strdup_printf("%s (sin cifrar)", peer->nombre)
                       : Enmarcado_Fuera(peer->socket) ? g_strdup_printf("%s (fuera)", peer->nombre)
                                                       : g_strdup(peer->nombre);
        Anhadir_Fila(modelo, i, lista->peers[i].ip, nombre);
        g_free(nombre);
    }
    return GTK_TREE_MODEL(modelo);
}

void add_columns(GtkTreeView *vista)
{
    GtkCellRenderer *celda = gtk_cell_renderer_text_new();
    GtkTreeViewColumn *columna = gtk_tree_view_column_new_with_attributes("nombre", celda, "text", 2, NULL);
    gtk_tree_view_column_set_sort_column_id(columna, 2);
    gtk_tree_view_append_column(vista, columna);
    columna = gtk_tree_view_column_new_with_attributes("ip", celda, "text", 1, NULL);
    gtk_tree_view_column_set_sort_column_id(columna, 1);
    gtk_tree_view_append_column(vista, columna);
}

void Refrescar_ListaPeers()
{
    if (!is_Refrescar_Lista())
        return;
    Poner_Modelo(ListaPeers, actualizar_Lista_Peers());
    end_Refrescar_Lista();
}

void Boton_eliminar_peer_clicked(GtkButton *, gpointer)
{
    Tabla_Peers *lista = Get_Lista();
    int indice = Indice_Seleccionado(ListaPeers);
    // The index dates from the last rebuild, so it is checked against the current count.
    if (indice < 0 || indice >= lista->num_peers)
        return;
    char visto[TAM_TEXTO_REGISTRO];
    printf("Desconectando a %s\n", Registro_Texto(lista->peers[indice].nombre, visto, sizeof visto));
    PrintMensageDesConexion(0, lista->peers[indice].nombre);
    // The user's choice: the room does not join it again by itself.
    if (!Sala_Apartar(lista->peers[indice].ip, lista->peers[indice].nombre))
        Miembros_Apartar(lista->peers[indice].ip);
    // Comes after the calls above because they read this entry's name and ip.
    Eliminar_Peer_index(indice);
    Refrescar_ListaPeers();
}

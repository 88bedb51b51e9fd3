"""Resources that the schema-driven command tests add to the stand-in's discovery schema (no
cloud offers them): "widgets", with list, get, create and delete and the subresource "parts" of
one widget, answered by the stand-in's echo routes under "/api/widgets"."""


def _method(http_method, path, description, **extra):
    return {"httpMethod": http_method, "path": path, "description": description,
            "auth": "bearer", **extra}


WIDGETS = {
    "description": "Widgets of the account",
    "methods": {
        "list": _method("GET", "/api/widgets", "List widgets",
                        params={"status": {"type": "string", "enum": ["active", "paused"]},
                                "limit": {"type": "integer"},
                                "q": {"type": "string"}},
                        tableColumns=["id", "name"]),
        "get": _method("GET", "/api/widgets/{id}", "Show one widget", positional=["id"],
                       params={"id": {"type": "string", "description": "Widget id"}}),
        "create": _method("POST", "/api/widgets", "Create a widget",
                          params={"name": {"type": "string", "required": True,
                                           "flag": "--widget-name", "short": "-n"},
                                  "size": {"type": "integer"},
                                  "meta": {"type": "json"},
                                  "pinned": {"type": "boolean"},
                                  "secret": {"type": "string", "sensitive": True}}),
        "delete": _method("DELETE", "/api/widgets/{id}", "Delete a widget",
                          positional=["id"], confirm=True, params={"id": {"type": "string"}}),
    },
    "subresources": {
        "parts": {
            "description": "Parts of one widget",
            "parentParam": "widgetId",
            "methods": {"list": _method("GET", "/api/widgets/{widgetId}/parts",
                                        "List the parts of a widget")},
        },
    },
}


def add_widgets(cloud):
    """The stand-in's discovery schema offers "widgets" from now on."""
    cloud.add_schema_resources({"widgets": WIDGETS})

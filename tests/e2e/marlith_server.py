"""The real `marlith serve` for the end-to-end tests; kept so that older imports still work."""
from support.nodes import Server, free_port  # noqa: F401

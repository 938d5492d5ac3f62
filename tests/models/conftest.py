"""Options and ordering of the real-model suite (see ``tests/models/runs.py``)."""

from tests.models import runs


def pytest_addoption(parser):
    parser.addoption(
        "--model-family",
        default=None,
        help="check only the models of this family of tests/models/zoo.py (vision, text, diffusers, plain)",
    )
    parser.addoption(
        "--model",
        default=None,
        help="check only this model of tests/models/zoo.py (a key of zoo.MODELS)",
    )


def pytest_collection_modifyitems(items):
    # The model runs go on in the background while the rest of the session
    # runs; their tests, which only wait for them, come last.
    items.sort(key=lambda item: runs.model_of(item) is not None)


def pytest_collection_finish(session):
    models = {runs.model_of(item) for item in session.items} - {None}
    if models and not session.config.option.collectonly:
        runs.start(session.config, models)


def pytest_sessionfinish(session):
    runs.finish(session.config)
